/*
 * Hands each command from the page to the command table with its JSON arguments, and settles the
 * page's reply with the table's answer or error.
 */
#include "lumaro/desktop/web_view_dispatch.h"

#include "lumaro/desktop/capability.h"

namespace lumaro::desktop {

CommandDispatch web_view_dispatch(std::shared_ptr<const CommandServices> services) {
  return [services = std::move(services)](platform::web_view::WebCommand command, platform::web_view::CommandReply reply) {
    // Shared because the answer callback and the unknown-command branch below both settle this one
    // reply.
    auto shared = std::make_shared<platform::web_view::CommandReply>(std::move(reply));
    const bool known = dispatch_command(*services, command.name, command.args_json,
                                        [shared](std::expected<std::string, std::string> answer) {
                                          if (answer) shared->resolve(std::move(*answer));
                                          else shared->reject(std::move(answer.error()));
                                        });
    if (!known) shared->reject(command_not_found_text(command.name));
  };
}

}  // namespace lumaro::desktop
