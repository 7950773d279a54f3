#include "lumaro/desktop/tray_words.h"

namespace lumaro::desktop {

TrayWords default_tray_words() {
  TrayWords words;
  words.tooltip = "KIVO";
  words.open = "Open KIVO";
  words.disconnect = "Disconnect";
  words.turn = "Turn to portrait";
  words.quit = "Quit";
  return words;
}

}  // namespace lumaro::desktop
