// ServeStarter: the serve host's start behind the engine's host start (host_core::start_host):
// serve_entry with the serve options, the media origin and the input mode, answering the
// ServeHost with the codecs it offers; a start without a virtual display asks for the mirror.
//
// The computer's facilities (the ServeEnvironment) are made once, by the first start, on the
// host start's thread; serve_entry is called on that thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "lumaro/cli/cli.h"
#include "lumaro/host_core/host_server.h"
#include "lumaro/host_core/input_mode.h"
#include "lumaro/serve/serve_host.h"

namespace lumaro::engine_host {

using EnvironmentSource = std::function<serve::ServeEnvironment()>;

class ServeStarter final : public host_core::PlatformStarter {
 public:
  ServeStarter(cli::ServeArgs args, host_core::Instant origin, std::shared_ptr<host_core::InputModeSetting> input_mode,
               serve::ServeEnvironment env)
      : args_(std::move(args)), origin_(origin), input_mode_(std::move(input_mode)), env_(std::move(env)) {}
  ServeStarter(cli::ServeArgs args, host_core::Instant origin, std::shared_ptr<host_core::InputModeSetting> input_mode,
               EnvironmentSource environment)
      : args_(std::move(args)), origin_(origin), input_mode_(std::move(input_mode)),
        environment_(std::move(environment)) {}

  std::expected<host_core::StartedPlatform, host_core::PlatformStartError> serve_entry(bool mirroring) override;
  void shutdown_media_foundation() override;
  void leave_com_apartment() override;

  host_core::Instant origin() const { return origin_; }

 private:
  const cli::ServeArgs args_;
  const host_core::Instant origin_;
  const std::shared_ptr<host_core::InputModeSetting> input_mode_;
  const EnvironmentSource environment_;
  std::optional<serve::ServeEnvironment> env_;  // host start thread
};

}  // namespace lumaro::engine_host
