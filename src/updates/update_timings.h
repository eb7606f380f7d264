#pragma once
// The durations of the update flow and the connectivity checks; the defaults are the product's values,
// tests shorten them.
#include <chrono>

namespace talvenor {

struct UpdateTimings {
  using ms = std::chrono::milliseconds;
  ms flush_wait{8000};          // the pipeline's wait for the front end's flush acknowledgement
  ms backend_check{15000};      // the backend's update check, body included
  ms updater_check{15000};      // the updater's own check against the local manifest server
  ms watchdog_interval{2000};   // between the offline watchdog's probes
  int watchdog_offline_limit = 3;  // offline answers in a row that abort the update
  ms abort_exit_delay{2000};    // from the abort's notification to the end of the process
  ms manifest_lifetime{120000}; // how long the local manifest server answers
  ms manifest_read{2000};       // its one read per connection
  ms ack_check_interval{800};   // between the post-update reminders
  int ack_check_attempts = 10;
  ms probe_connect{1000};       // the connectivity probe's connect time-out
  ms probe_total{2000};         // and its overall time-out per request
  ms server_time_total{3000};   // the server clock's request
  ms purge_poll{50};            // how often a purge-aware request looks at the purge counter
};

UpdateTimings& update_timings();

}  // namespace talvenor
