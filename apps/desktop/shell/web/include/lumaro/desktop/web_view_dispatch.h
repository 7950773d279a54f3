// The command table as the web view's dispatch: an unknown name is refused with
// "command <name> not found".
#pragma once

#include <memory>

#include "lumaro/desktop/commands.h"
#include "lumaro/desktop/main_window.h"

namespace lumaro::desktop {

CommandDispatch web_view_dispatch(std::shared_ptr<const CommandServices> services);

}  // namespace lumaro::desktop
