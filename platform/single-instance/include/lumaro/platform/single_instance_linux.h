// The single-instance guard over a per-user Unix socket: <folder>/instance.sock beside the lock
// file <folder>/instance.lock, in a folder only this user may enter (mode 0700, owned by the
// effective user, not a link). The folder is $XDG_RUNTIME_DIR/<app> when that is set, else
// <home>/.cache/<app> in the user's home folder ($HOME, else the user database's), where no other
// user can make it first.
//
// The first start holds an exclusive flock on the lock file for as long as its guard lives and
// listens on the socket (mode 0600); a later start finds the lock taken, connects, checks that
// the running instance is of its own user (SO_PEERCRED), sends its arguments and working folder
// and waits for the running instance's acknowledgement. The running instance refuses peers of
// another user and messages that are malformed or larger than 1 MiB. The guard's thread
// "single-instance" serves one start at a time and is joined when the guard is dropped.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "lumaro/platform/single_instance.h"

namespace lumaro::platform::single_instance {

// The folder of the guard for `app`: in `runtime_folder` ($XDG_RUNTIME_DIR) when that is set and
// not empty, else in `home_folder`; empty when neither is known (the guard then fails).
std::filesystem::path instance_folder(const std::string& app, const std::optional<std::string>& runtime_folder,
                                      const std::optional<std::string>& home_folder);

// The user's home folder: $HOME when it is an absolute path, else the user database's.
std::optional<std::string> home_folder();

// The guard for `app` in instance_folder(app, $XDG_RUNTIME_DIR, home_folder()).
std::unique_ptr<SingleInstance> make_linux_single_instance(const std::string& app);
// The guard in `folder`, taking only peers of user `user` (tests play another user with it).
std::unique_ptr<SingleInstance> make_linux_single_instance_in(std::filesystem::path folder, unsigned user);

}  // namespace lumaro::platform::single_instance
