// A process locale whose decimal point is a comma, for tests of text that must read the same
// under every locale: the numeric category of a tiny locale that localedef compiles into a
// temporary folder, found through LOCPATH. Dropping it restores the "C" numeric category and
// LOCPATH. When no such locale can be made (no localedef or no charmaps, from Debian's locales
// package), `active()` is false and `reason()` says why, for the test to skip with.
#pragma once

#include <clocale>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "lumaro/test_support/temp_folder.h"

namespace lumaro::test_support {

class CommaDecimalLocale {
 public:
  CommaDecimalLocale() {
    if (const char* path = std::getenv("LOCPATH")) old_locpath_ = path;
    std::ofstream(folder_ / "comma.def") << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\n"
                                            "END LC_NUMERIC\n";
    // -c: the other categories are left out on purpose.
    const std::string command = "localedef -c -i '" + (folder_ / "comma.def").string() + "' -f ANSI_X3.4-1968 '" +
                                (folder_ / "comma").string() + "' >/dev/null 2>&1";
    (void)std::system(command.c_str());
    if (!std::filesystem::exists(folder_ / "comma" / "LC_NUMERIC")) {
      reason_ = "localedef could not make a comma-decimal locale (Debian package locales)";
      return;
    }
    ::setenv("LOCPATH", folder_.path().c_str(), 1);
    if (std::setlocale(LC_NUMERIC, "comma") == nullptr || std::string(std::localeconv()->decimal_point) != ",") {
      reason_ = "the C library did not take the comma-decimal locale";
      restore();
      return;
    }
    active_ = true;
  }
  ~CommaDecimalLocale() { restore(); }
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  bool active() const { return active_; }
  const std::string& reason() const { return reason_; }

 private:
  void restore() {
    std::setlocale(LC_NUMERIC, "C");
    if (old_locpath_) {
      ::setenv("LOCPATH", old_locpath_->c_str(), 1);
    } else {
      ::unsetenv("LOCPATH");
    }
  }

  TempFolder folder_{"lm-locale"};
  std::optional<std::string> old_locpath_;
  bool active_ = false;
  std::string reason_;
};

}  // namespace lumaro::test_support
