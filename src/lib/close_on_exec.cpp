/*
 * Sets the close-on-exec mark, either on a descriptor that is already open or, through a libcurl
 * callback, at the moment a socket is created.
 */
#include "lib/close_on_exec.h"

#include <fcntl.h>
#include <sys/socket.h>

namespace talvenor {

namespace {

curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
  // SOCK_CLOEXEC marks the socket in the creating call, so a fork and exec on another thread
  // cannot slip in between.
  int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace

void set_close_on_exec(int fd) {
  if (fd < 0) return;
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void open_sockets_close_on_exec(CURL* easy) {
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, open_socket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, nullptr);
}

}  // namespace talvenor
