// The command table as the web view's dispatch: an unknown name is refused with the
// capability's not-found text.
#pragma once

#include <memory>

#include "lumaro/desktop/commands.h"
#include "lumaro/desktop/main_window.h"

namespace lumaro::desktop {

CommandDispatch web_view_dispatch(std::shared_ptr<const CommandServices> services);

}  // namespace lumaro::desktop
