/*
 * Puts the calling thread into COM's multithreaded apartment; a successful ensure_com() returns a
 * ComApartment whose destructor leaves it again, while leave_com() leaves it directly.
 */
#include "lumaro/serve/com_apartment.h"

#include "lumaro/platform/com.h"

namespace lumaro::serve {

namespace com = platform::com;

ComApartment::~ComApartment() {
  if (held_) com::co_uninitialize();
}

std::expected<ComApartment, std::string> ensure_com() {
  const com::HResult hr = com::co_initialize_ex(com::COINIT_MULTITHREADED);
  if (platform::win32::failed(hr)) return std::unexpected(com::co_initialize_failure_text(hr));
  ComApartment apartment;
  apartment.held_ = true;
  return apartment;
}

void leave_com() { com::co_uninitialize(); }

}  // namespace lumaro::serve
