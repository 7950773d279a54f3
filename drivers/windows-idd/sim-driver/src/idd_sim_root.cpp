/*
 * Binds the driver's interface class and path to one root folder. The root, the driver program and
 * a check of the root's device tree are settled here and handed to root_device_io, which gives
 * back the device I/O.
 */
#include "lumaro/idd/idd_sim_root.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "lumaro/idd/contract.h"
#include "lumaro/platform/device_io_root.h"
#include "lumaro/platform/device_tree.h"
#include "lumaro/platform/sim_computer.h"

namespace lumaro::idd {

std::string sim_driver_program() {
  // An empty LM_SIM_DRIVER counts as unset; a set one is returned without a look at whether it can
  // be run.
  if (const char* program = std::getenv("LM_SIM_DRIVER"); program && *program) return program;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / "lumaro-sim-driver";
    if (::access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  return LM_SIM_DRIVER_PROGRAM;
}

std::shared_ptr<platform::device_io::DeviceIo> sim_root_device_io(std::string root) {
  // Resolved before the lambda copies it, so the check and the device I/O use the same folder.
  if (root.empty()) root = platform::sim::sim_root_path();
  const platform::win32::Guid g{kInterfaceClass.data1, kInterfaceClass.data2, kInterfaceClass.data3,
                                kInterfaceClass.data4};
  // The interface is there while the root's device tree holds the driver's device.
  auto offered = [root] { return platform::setup_api::display_driver_offered(root); };
  return platform::device_io::sim::root_device_io(root, g, std::u16string(kSimInterfacePath), sim_driver_program(),
                                                  std::move(offered));
}

}  // namespace lumaro::idd
