// What the self-service features read from outside: pw_expiry.json (reminders), the ticket
// notifier's own state file and the server's ticket summary (new-ticket notices), the server's
// Messenger notifications, the security action's receipt in status.json and the error text of a
// server reply that is not a JSON object. Each input is given to every one of them.
#include <mutex>

#include "fuzz_support.h"
#include "features/selfservice/messenger.h"
#include "features/selfservice/password_expiry.h"
#include "features/selfservice/security_actions.h"
#include "features/selfservice/ticket_notifier.h"
#include "services/config.h"
#include "services/server_post.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vt::App& app = *vt::fuzz::app().app;
  const std::string s(vt::fuzz::text(data, size));

  vt::fuzz::writeFile(app.paths.pwExpiryPath, s);
  const vt::PwExpiryState pw = vt::readPwExpiry(app);
  vt::maybePwToast(app, pw);

  const std::string seenPath = vt::endpointTicketSeenPath(app);
  vt::fuzz::writeFile(seenPath, s);
  (void)vt::readEndpointTicketSeen(seenPath);
  vt::EndpointTicketSummary summary;
  if (vt::json::decode(s, summary).empty()) {
    vt::setEndpointTicketOpenCount(app, summary.openCount);
    (void)vt::endpointTicketMenuLabel(summary.openCount);
    // A server that refuses connections: a new ticket's launch address fails at once.
    vt::processEndpointTicketNotices(app, summary, vt::AgentConfig{"http://127.0.0.1:9", "key", "host"},
                                     "alice");
  }

  vt::MessengerNotificationsResponse messages;
  if (vt::json::decode(s, messages).empty()) {
    std::lock_guard lock(app.selfService.messengerNotifyMu);
    for (const auto& n : messages.notifications)
      vt::rememberMessengerIdentityLocked(app, vt::messengerIdentity(n));
  }

  (void)vt::securityActionReceipt(s, 7);
  (void)vt::decodeObjectError(s, vt::json::parseText(s));
  vt::fuzz::settle();
  return 0;
}
