// The stand-in osascript's "choose from list" on a desktop: a small dialog with the prompt, the
// entries and Cancel/OK, as the demo shows it (vt-standin-desktop choose).
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <optional>

class QDialogButtonBox;
class QListWidget;

namespace standin {

class ListChooser : public QDialog {
 public:
  // The default item starts selected when it is one of the entries; otherwise none is, and OK
  // waits for a choice, as choose from list does.
  ListChooser(const QString& title, const QString& prompt, const QStringList& entries,
              const QString& defaultItem);

  // The selected entry once the dialog was accepted; nothing after Cancel.
  std::optional<QString> chosen() const;

  QListWidget* list() const { return list_; }
  QDialogButtonBox* buttons() const { return buttons_; }

 private:
  QListWidget* list_;
  QDialogButtonBox* buttons_;
};

// Shows the chooser and waits for the person. What osascript prints: the chosen entry, or
// "false" after Cancel.
QString askListChoice(const QString& title, const QString& prompt, const QStringList& entries,
                      const QString& defaultItem);

}  // namespace standin
