// PLACEHOLDER: replaced by the implementation of this topic.
#include "shell/builtin_menu.h"

#include "app.h"

namespace vt {

void buildBuiltinMenu(App&, bool) {}
void safeRemove(systray::Item) {}
systray::Item addTrackedMenuSeparator(App&, systray::Item) { return {}; }
void hideAllLegacyMenu(App&) {}

}  // namespace vt
