#pragma once
// Descriptors the program opens are closed in any program it starts (a restarted copy, a browser): the
// async runtime's and the HTTP client's sockets come without the mark, so their owners set it here.
#include <curl/curl.h>

namespace talvenor {

// Marks an open descriptor close-on-exec; a bad descriptor is left alone.
void set_close_on_exec(int fd);

// Has the HTTP client open the request's sockets close-on-exec.
void open_sockets_close_on_exec(CURL* easy);

}  // namespace talvenor
