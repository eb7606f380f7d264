/*
 * Takes an update from the first connectivity probe to the restart into the new program. The
 * pipeline asks the backend for a manifest, serves it on a loopback port, and has an updater, made
 * through the installed ports, check that address, download and install. StartupUpdateState turns
 * away a second run and keeps the outcome for replay. Until an update is found the run reports its
 * own result; from then on an abort may own it, so the long steps are followed by a check for one.
 * The silent check shares the probe and the backend call but records nothing.
 */
#include "updates/update_pipeline.h"

#include <curl/curl.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "capture/hotkey_registration.h"
#include "config/build_info.h"
#include "core/core_state.h"
#include "lib/close_on_exec.h"
#include "lib/log.h"
#include "platform/app.h"
#include "platform/record_events.h"
#include "settings/backend_config.h"
#include "updates/connectivity_probe.h"
#include "updates/manifest_server.h"
#include "updates/pre_update_flush.h"
#include "updates/release_info.h"
#include "updates/release_versions.h"
#include "updates/update_flow.h"
#include "updates/update_session.h"
#include "updates/update_timings.h"

namespace talvenor {
namespace {

std::mutex g_ports_mu;
UpdatePipelinePorts g_ports;

// Returns a copy, so a run keeps the ports it started with even if others are installed meanwhile.
UpdatePipelinePorts ports() {
  std::lock_guard lock(g_ports_mu);
  return g_ports;
}

// libcurl delivers the body in pieces without a terminating zero. Returning any count other than
// the one received would make it fail the transfer.
size_t collect_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

std::string instance_id(AppHandle& app) {
  if (auto rt = app.state<AppInstanceRuntime>()) {
    std::lock_guard lock(rt->mu);
    return rt->instance_id;
  }
  // Without a registered runtime the id comes from the clock, so two calls give different ids.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch()).count();
  return "inst-" + std::to_string(ns);
}

json status_reply(const std::string& status, const std::optional<std::string>& message = std::nullopt) {
  json r = {{"status", status}};
  if (message) r["message"] = *message;
  return r;
}

// Only sends the event. Callers record the phase with set_update_phase first, so a replay is not
// behind what the pages were told.
void emit_phase(AppHandle& app, const std::string& phase, const std::optional<std::string>& version) {
  json p = {{"phase", phase}};
  if (version) p["version"] = *version;
  app.emit("startup-update-phase", p);
}

}  // namespace

void install_update_pipeline_ports(UpdatePipelinePorts p) {
  std::lock_guard lock(g_ports_mu);
  g_ports = std::move(p);
}

UpdateCheckOutcome call_check_app_update(const std::string& client_version) {
  UpdateCheckOutcome out;
  // Starting as a failure means an early return only has to fill in the message.
  out.kind = UpdateCheckOutcome::Kind::CheckFailed;
  auto cfg = backend_config();
  if (!cfg) {
    out.message = cfg.error();
    return out;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) {
    out.message = "update RPC request failed: could not create the HTTP client";
    return out;
  }
  std::string url = cfg->base_url + "/rest/v1/rpc/check_app_update";
  std::string body = json{{"client_version", client_version}}.dump();
  std::string reply;
  curl_slist* headers = nullptr;
  // curl_slist_append copies each string, so the temporaries may go, but the list itself must last
  // until the transfer is over.
  headers = curl_slist_append(headers, ("apikey: " + cfg->anon_key).c_str());
  headers = curl_slist_append(headers, ("Authorization: Bearer " + cfg->anon_key).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which is needed because this runs on worker
  // threads.
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  open_sockets_close_on_exec(easy.get());
  curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer, so `body` must outlive the transfer. Setting this option also
  // makes the request a POST.
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  // The first address may be http or https, but a redirect is followed only to https.
  curl_easy_setopt(easy.get(), CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // The limit covers the whole request, redirects included.
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(update_timings().backend_check.count()));
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(easy.get(), CURLOPT_WRITEDATA, &reply);
  CURLcode rc = curl_easy_perform(easy.get());
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) {
    out.message = std::string("update RPC request failed: ") + curl_easy_strerror(rc);
    return out;
  }
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  // An empty 204 reply passes this test and then fails in the parse below.
  if (status < 200 || status > 299) {
    out.message = "update RPC HTTP error: " + reply;
    return out;
  }
  json parsed;
  try {
    parsed = json::parse(reply);
  } catch (const std::exception& e) {
    out.message = std::string("update RPC parse failed: ") + e.what();
    return out;
  }
  // Valid JSON that is not an object, or has another status, ends as NoUpdate and not as a
  // failure.
  auto st = parsed.is_object() ? parsed.find("status") : parsed.end();
  if (parsed.is_object() && st != parsed.end() && st->is_string() && *st == "update_available") {
    if (!parsed.contains("manifest")) {
      out.message = "update_available missing manifest";
      return out;
    }
    const json& manifest = parsed["manifest"];
    // The backend's word is not enough: a manifest whose version equals or is below the client's
    // falls through to NoUpdate.
    if (compare_release_version(manifest, client_version)) {
      out.kind = UpdateCheckOutcome::Kind::Available;
      out.manifest = manifest;
      return out;
    }
  }
  out.kind = UpdateCheckOutcome::Kind::NoUpdate;
  return out;
}

json check_for_update_silent(AppHandle& app) {
  // Answered before any network use, so a silent check does not compete with a run in progress.
  if (startup_update_busy(app) || flags::update_flow_active.load()) return status_reply("busy");
  if (!probe_connectivity()) return status_reply("skipped_offline");
  auto outcome = call_check_app_update(running_version(app));
  switch (outcome.kind) {
    case UpdateCheckOutcome::Kind::CheckFailed: return status_reply("error", outcome.message);
    case UpdateCheckOutcome::Kind::NoUpdate: return status_reply("none");
    case UpdateCheckOutcome::Kind::Available:
      return {{"status", "available"}, {"version", outcome.manifest.value("version", "")}};
  }
  return status_reply("none");
}

// With 25 of 100 bytes after 2 seconds, the rate is 12.5 bytes per second, the 75 left take 6
// seconds, and percent is 25. An unknown or zero total gives 0 percent, and without a total, bytes
// or elapsed time there is no estimate.
ProgressFigures progress_figures(std::uint64_t downloaded, std::optional<std::uint64_t> total, double elapsed) {
  ProgressFigures f;
  f.downloaded = downloaded;
  f.total = total;
  f.percent = total && *total != 0 ? static_cast<double>(downloaded) / static_cast<double>(*total) * 100.0 : 0.0;
  if (total && downloaded > 0 && elapsed > 0) {
    double rate = static_cast<double>(downloaded) / elapsed;
    if (rate > 0) {
      // The subtraction is unsigned and would wrap to a huge number if more bytes arrived than
      // were announced.
      double remaining = downloaded > *total ? 0.0 : static_cast<double>(*total - downloaded);
      double eta = std::ceil(remaining / rate);
      // Written as a negation so that NaN also gives 0. The next test caps values too large for
      // the integer, whose conversion would be undefined.
      if (!(eta > 0)) f.eta_secs = 0;
      else if (eta >= static_cast<double>(std::numeric_limits<std::uint64_t>::max()))
        f.eta_secs = std::numeric_limits<std::uint64_t>::max();
      else f.eta_secs = static_cast<std::uint64_t>(eta);
    }
  }
  return f;
}

nlohmann::ordered_json update_progress_json(const ProgressFigures& f, const std::string& version) {
  using ojson = nlohmann::ordered_json;
  // The ordered type keeps the keys in this order, and unknown figures are sent as null.
  return {{"downloaded", f.downloaded},
          {"total", f.total ? ojson(*f.total) : ojson(nullptr)},
          {"percent", f.percent},
          {"eta_secs", f.eta_secs ? ojson(*f.eta_secs) : ojson(nullptr)},
          {"version", version},
          {"phase", "downloading"}};
}

// Blocking. Failures come back as an "error" status, not as an error of the Result; an empty
// optional means that the update was installed and the restart requested.
Result<std::optional<json>> run_update_pipeline(AppHandle& app, StartupUpdateState& state) {
  const UpdateTimings t = update_timings();
  UpdatePipelinePorts p = ports();
  // 1. Entry guard.
  {
    // A unique_lock, because the replay takes the same mutex and would deadlock if it were still
    // held here.
    std::unique_lock lock(state.mu);
    if (state.finished) {
      std::string status = state.status.value_or("none");
      lock.unlock();
      replay_startup_update_state(app, state);
      return std::optional<json>(status_reply(status));
    }
    if (state.running) {
      lock.unlock();
      replay_startup_update_state(app, state);
      return std::optional<json>(status_reply("in_progress"));
    }
    // Set under the same lock as the tests above, so two callers cannot both start a run.
    state.running = true;
  }
  clear_orphan_update_session(app);
  // From "preparing" on, an abort (the main window closed, the network lost) owns the outcome: the run
  // stops at its next step and records nothing of its own.
  bool committed = false;
  auto aborted = [] { return Result<std::optional<json>>(std::optional<json>(status_reply("aborted"))); };
  auto finish = [&](const std::string& status, std::optional<std::string> message = std::nullopt) {
    // Before `committed` the claim may still be that of an earlier run, so it is not consulted.
    if (committed && update_run_aborted()) return aborted();
    complete_startup_update(app, state, status, message);
    return Result<std::optional<json>>(std::optional<json>(status_reply(status, message)));
  };
  // 2. First probe.
  if (!probe_connectivity()) {
    log_err("[Updater] offline — skipping update check");
    return finish("skipped_offline");
  }
  // 3. Checking.
  const std::string client = running_version(app);
  // Under the screen lock the pages already show "preparing", and "checking" would take them a
  // step back.
  if (!flags::update_ui_locked.load()) {
    set_update_phase(state, "checking", std::nullopt);
    emit_phase(app, "checking", std::nullopt);
  }
  // 4. Backend check.
  auto outcome = call_check_app_update(client);
  if (outcome.kind == UpdateCheckOutcome::Kind::CheckFailed) {
    log_err("[Updater] DB check failed: " + outcome.message);
    return finish("error", outcome.message);
  }
  if (outcome.kind == UpdateCheckOutcome::Kind::NoUpdate) return finish("none");
  const json manifest = outcome.manifest;
  const std::string target = manifest.value("version", "");
  // 5. Preparing.
  log_err(fmt::format("[Updater] update available: {} (client {})", target, client));
  // The old marker goes first and the flow flag is raised last. An abort acts only if it finds one
  // of them, so the resets in between cannot wipe out an abort accepted for this run.
  remove_update_session();
  flags::update_abort_requested.exchange(false);
  flags::update_abort_started.exchange(false);
  open_update_claim();
  committed = true;
  flags::update_flow_active.exchange(true);
  // Lowered only after the flow flag is up, so one of the two stays raised and end_update_ui_lock
  // cannot restore the hotkeys in between.
  flags::update_ui_locked.exchange(false);
  suspend_hotkeys_for_update(app);
  set_update_phase(state, "preparing", target);
  emit_phase(app, "preparing", target);
  // 6-7. Pre-update flush.
  (void)request_pre_update_flush_blocking(app, t.flush_wait);
  if (update_run_aborted()) return aborted();
  // 8. Second probe.
  if (!probe_connectivity()) return finish("error", "offline — connect to the internet to download updates");
  if (update_run_aborted()) return aborted();
  // 9. Session marker.
  if (auto r = write_update_session(target, instance_id(app)); !r)
    log_err("[Updater] failed to write in-progress session: " + r.error());
  if (update_run_aborted()) {
    // The abort may have cleared the session before this marker was written.
    remove_update_session();
    return aborted();
  }
  // 10. Cached manifest.
  if (auto r = write_latest_release(manifest); !r) {
    log_err("[Updater] failed to write manifest: " + r.error());
    return finish("error", r.error());
  }
  // 11. Manifest server.
  auto listener = bind_manifest_listener();
  if (!listener) {
    log_err("[Updater] manifest endpoint failed: " + listener.error());
    return finish("error", listener.error());
  }
  {
    auto ready = std::make_shared<std::promise<void>>();
    auto started = ready->get_future();
    // Invalid UTF-8 is replaced, as the default handler would throw here, outside the try block.
    std::string body = manifest.dump(-1, ' ', false, json::error_handler_t::replace);
    int fd = listener->fd;
    // std::thread throws if no thread can be started. The run must then return, because nobody
    // would fulfil the promise waited for below.
    try {
      std::thread([fd, body = std::move(body), ready]() mutable {
        manifest_server_task(fd, std::move(body), [ready] { ready->set_value(); });
      }).detach();
    } catch (const std::exception& e) {
      std::string err = std::string("manifest server failed to start: ") + e.what();
      log_err("[Updater] manifest endpoint failed: " + err);
      return finish("error", err);
    }
    // Waits until the server reports that it is ready, so the updater does not ask for the
    // manifest too early.
    started.wait();
  }
  if (update_run_aborted()) return aborted();
  const std::string endpoint = fmt::format("http://127.0.0.1:{}/latest.json", listener->port);
  // 12. Updater check.
  if (!p.make_updater) {
    std::string err = "no updater is available on this system";
    log_err("[Updater] build failed: " + err);
    return finish("error", err);
  }
  // This port is optional; the endpoint also goes to the updater through its settings.
  if (p.set_endpoints) {
    if (auto r = p.set_endpoints(endpoint); !r) {
      log_err("[Updater] endpoints failed: " + r.error());
      return finish("error", r.error());
    }
  }
  UpdaterSettings settings;
  settings.endpoint = endpoint;
  settings.current_version = client;
  // The manifest and target are captured by value so the hook does not depend on this function's
  // locals; `app` is a reference and must outlive the updater.
  settings.before_exit = [&app, manifest, target] { stage_post_update_release_info(app, manifest, target); };
  settings.pubkey = build::kUpdatePubkey;
  // The comparison expects a manifest, so the bare version is wrapped in one. For client 1.4.2,
  // "1.5.0" is newer and "1.4.2" is not.
  settings.is_newer = [client](const std::string& v) { return compare_release_version(json{{"version", v}}, client); };
  settings.should_stop = [] { return flags::update_abort_requested.load(); };
  settings.claim_install = [] { return claim_update_install(); };
  auto built = p.make_updater(app, settings);
  if (!built) {
    log_err("[Updater] build failed: " + built.error());
    return finish("error", built.error());
  }
  // Shared with the detached check thread, which may still be running after a timeout has ended
  // this function. The cancel flag and the promise are shared for the same reason.
  std::shared_ptr<Updater> updater(std::move(built.value()));
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto checked = std::make_shared<std::promise<Result<std::optional<UpdateOffer>>>>();
  auto check_result = checked->get_future();
  std::thread([updater, cancel, checked] { checked->set_value(updater->check(*cancel)); }).detach();
  bool checked_in_time = check_result.wait_for(t.updater_check) == std::future_status::ready;
  // Tested before the timeout, so an abort during the wait is not reported as a timed-out check.
  if (update_run_aborted()) {
    cancel->store(true);
    return aborted();
  }
  if (!checked_in_time) {
    // This only asks the check to stop; the thread is not joined, and its late result is dropped.
    cancel->store(true);
    log_err(fmt::format("[Updater] check timed out after {}s",
                        std::chrono::duration_cast<std::chrono::seconds>(t.updater_check).count()));
    return finish("error", "update check timed out");
  }
  auto offer = check_result.get();
  if (!offer) {
    discard_staged_post_update(app);
    log_err("[Updater] check failed: " + offer.error());
    return finish("error", offer.error());
  }
  // The backend announced an update but the updater offers none, so the run ends as "none" and not
  // as an error.
  if (!offer.value()) {
    discard_staged_post_update(app);
    return finish("none");
  }
  // 13. Downloading. (An abort that came during the steps before has been seen above; the flags stay as
  // they are, so that one arriving now is not lost.)
  stage_post_update_release_info(app, manifest, target);
  set_update_phase(state, "downloading", target);
  emit_phase(app, "downloading", target);
  // A steady clock, so a change of the system time cannot distort the rate.
  const auto started_at = std::chrono::steady_clock::now();
  auto downloaded = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The generation ties the watchdog to this download. If it is still asleep when a later run
  // starts, it wakes to another number and ends.
  const std::uint64_t watch = begin_update_watch();
  std::thread([&app, watch] { update_offline_watchdog(app, watch); }).detach();
  auto result = updater->download_and_install(
      *offer.value(), [&app, downloaded, started_at, target](std::uint64_t bytes, std::optional<std::uint64_t> total) {
        if (flags::update_abort_requested.load()) return;
        // The callback receives the size of each piece. fetch_add returns the sum before it, so
        // 4096 held plus 1024 new gives 5120.
        std::uint64_t sum = downloaded->fetch_add(bytes) + bytes;
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_at).count();
        emit_record(app, "startup-update-progress", update_progress_json(progress_figures(sum, total, elapsed), target));
      });
  // 14. After the download and install. The download is over, so its watchdog stops watching.
  end_update_watch();
  if (!result) {
    // An abort can itself make the download fail, and that failure must not be recorded as an
    // error of the run.
    if (update_run_aborted()) return aborted();
    discard_staged_post_update(app);
    log_err("[Updater] download/install failed: " + result.error());
    return finish("error", result.error());
  }
  // The new program is in place once the updater has claimed the install; an updater that does not ask
  // claims it here, unless an abort came first.
  if (!update_install_claimed() && !claim_update_install()) return aborted();
  // The install holds the claim by now, so clearing these flags does not let an abort take the
  // run.
  flags::update_abort_requested.exchange(false);
  flags::update_abort_started.exchange(false);
  remove_update_session();
  set_update_phase(state, "installing", target);
  emit_phase(app, "installing", target);
  // Both post-update steps come before the restart, since code after it may not get to run.
  write_pending_post_update(target, manifest);
  flag_post_update_ack_pending(app, manifest, target);
  if (p.restart) p.restart(app);
  else app.restart_in_place();
  // `running` stays true on this path, so another run is turned away until the process is
  // replaced.
  return std::optional<json>();
}

std::optional<json> run_scheduled_update(AppHandle& app, StartupUpdateState& state) {
  if (flags::update_flow_active.load()) return status_reply("busy");
  {
    std::lock_guard lock(state.mu);
    if (state.running) return status_reply("busy");
    // Clears the last outcome; otherwise the entry guard would replay it instead of checking
    // again. The lock ends with this block because the pipeline takes it too, and a run that slips
    // in between makes the guard answer "in_progress".
    state.running = false;
    state.finished = false;
    state.status.reset();
    state.message.reset();
    state.phase.reset();
    state.version.reset();
  }
  auto r = run_update_pipeline(app, state);
  // The empty optional of an installed run is passed on, which tells the caller to leave its call
  // unanswered.
  return r ? r.value() : std::optional<json>(status_reply("error", r.error()));
}

}  // namespace talvenor
