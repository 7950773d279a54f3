// A fresh sandbox computer for one test: a prepared root with the installer's files in
// C:\Program Files\Lumaro, the layers over it, and WindowsSystem and WindowsTrust writing their
// own lines to `err`.
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "lumaro/platform/device_tree.h"
#include "lumaro/test_support/temp_folder.h"
#include "lumaro/windows_setup/windows_system.h"

namespace lumaro::windows_setup::test {

inline constexpr std::string_view kInstall = "C:\\Program Files\\Lumaro";
inline constexpr std::string_view kDisplayInf = "C:\\Program Files\\Lumaro\\drivers\\idd\\LumaroIdd.inf";
inline constexpr std::string_view kDisplayCatalog = "C:\\Program Files\\Lumaro\\drivers\\idd\\lumaroidd.cat";

// A device node of the tree: id, hardware ids, and what the test sets on it.
inline platform::setup_api::DeviceEntry device(std::string id, std::vector<std::string> hardware_ids,
                                               std::string parent = {}) {
  platform::setup_api::DeviceEntry d;
  d.id = std::move(id);
  d.hardware_ids = std::move(hardware_ids);
  d.parent = std::move(parent);
  return d;
}

class SandboxComputer : public ::testing::Test {
 protected:
  SandboxComputer()
      : folder_("lm-sandbox"),
        root_(folder_.path().string()),
        prepared_(platform::setup_api::prepare_computer(root_) &&
                  platform::setup_api::write_install_folder(root_, kInstall)),
        layers_(root_),
        system_(layers_, err_),
        trust_(layers_) {}

  void SetUp() override { ASSERT_TRUE(prepared_); }

  platform::sandbox::FaultTable& faults() { return layers_.sandbox.faults(); }
  std::string local(std::string_view windows_path) { return layers_.sandbox.local(windows_path); }

  // Signs the display catalog with a new certificate; its thumbprint.
  Thumbprint sign_display_catalog() {
    const std::string catalogs[] = {std::string(kDisplayCatalog)};
    auto signed_cert = trust_.sign_catalog(CertificateRequest::for_time(1'800'000'000), catalogs);
    EXPECT_TRUE(signed_cert.has_value()) << (signed_cert ? "" : signed_cert.error().text());
    last_ = signed_cert.value_or(SignedCertificate{});
    return last_.thumbprint;
  }

  test_support::TempFolder folder_;
  std::string root_;
  bool prepared_;
  WindowsLayers layers_;
  std::ostringstream err_;
  WindowsSystem system_;
  WindowsTrust trust_;
  SignedCertificate last_;
};

}  // namespace lumaro::windows_setup::test
