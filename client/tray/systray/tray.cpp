// PLACEHOLDER: replaced by the implementation of this topic.
#include "systray/tray.h"
namespace systray {
namespace detail { struct Model {}; struct Node {}; }
uint64_t Item::id() const { return 0; }
void Item::setTitle(std::string_view) {}
void Item::setTooltip(std::string_view) {}
void Item::setIcon(std::vector<uint8_t>) {}
void Item::setTemplateIcon(std::vector<uint8_t>) {}
void Item::enable() {}
void Item::disable() {}
void Item::show() {}
void Item::hide() {}
void Item::check() {}
void Item::uncheck() {}
void Item::remove() {}
std::string Item::title() const { return {}; }
bool Item::checked() const { return false; }
bool Item::disabled() const { return false; }
bool Item::hidden() const { return false; }
bool Item::removed() const { return true; }
Item Item::addSubItem(std::string_view, std::string_view) { return {}; }
Item Item::addSubItemCheckbox(std::string_view, std::string_view, bool) { return {}; }
WaitStatus Item::waitClick(std::optional<std::chrono::milliseconds>) { return WaitStatus::Closed; }
AnyClick waitAny(const std::vector<Item>&, std::optional<std::chrono::milliseconds>) { return {}; }
const ItemState* Snapshot::find(std::string_view) const { return nullptr; }
Tray::Tray(std::unique_ptr<Backend>) {}
Tray::~Tray() = default;
void Tray::run(std::function<void()>, std::function<void()>) {}
void Tray::quit() {}
bool Tray::quitRequested() const { return false; }
void Tray::setIcon(std::vector<uint8_t>) {}
void Tray::setTemplateIcon(std::vector<uint8_t>) {}
void Tray::setTooltip(std::string_view) {}
void Tray::setOnLeftClick(std::function<void()>) {}
Item Tray::addMenuItem(std::string_view, std::string_view) { return {}; }
Item Tray::addMenuItemCheckbox(std::string_view, std::string_view, bool) { return {}; }
ClickResult Tray::click(uint64_t) { return ClickResult::Dropped; }
bool Tray::leftClick() { return false; }
Snapshot Tray::snapshot() const { return {}; }
uint64_t Tray::changeCount() const { return 0; }
std::unique_ptr<Backend> makeMemoryBackend() { return nullptr; }
}  // namespace systray
