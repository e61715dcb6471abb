/*
 * Builds a modal list dialog for choose from list. ListChooser lists the entries with single
 * selection and preselects defaultItem when it is one of them. OK is enabled only while an entry
 * is selected, and either OK or a double-click accepts the dialog. askListChoice runs the dialog
 * to completion and turns chosen() into the chosen entry's text or "false".
 */
#include "list_chooser.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace standin {

ListChooser::ListChooser(const QString& title, const QString& prompt, const QStringList& entries,
                         const QString& defaultItem)
    : list_(new QListWidget(this)),
      buttons_(new QDialogButtonBox(QDialogButtonBox::Cancel | QDialogButtonBox::Ok, this)) {
  setWindowTitle(title);
  // The tray's process asks; the person may be looking at another window.
  setWindowFlag(Qt::WindowStaysOnTopHint);
  auto* layout = new QVBoxLayout(this);
  auto* text = new QLabel(prompt, this);
  text->setTextFormat(Qt::PlainText);  // the prompt is the tray's text, never markup
  text->setWordWrap(true);
  layout->addWidget(text);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->addItems(entries);
  layout->addWidget(list_);
  layout->addWidget(buttons_);
  // indexOf returns -1 when the default is not among the entries, and then no row is selected and
  // OK starts disabled.
  if (const int at = static_cast<int>(entries.indexOf(defaultItem)); at >= 0) list_->setCurrentRow(at);

  QPushButton* ok = buttons_->button(QDialogButtonBox::Ok);
  // follow keeps the OK button's enabled state in step with the selection; it is called once here
  // so the initial state is right before any selection change happens.
  auto follow = [this, ok] { ok->setEnabled(!list_->selectedItems().isEmpty()); };
  follow();
  connect(list_, &QListWidget::itemSelectionChanged, this, follow);
  connect(list_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
  connect(buttons_, &QDialogButtonBox::accepted, this, &QDialog::accept);
  connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
  // The height grows by 22 px per entry from a base of 140 and is capped at 480: 5 entries give
  // 250, and 20 entries would give 580 but are held to 480.
  resize(420, std::min(480, 140 + 22 * static_cast<int>(entries.size())));
}

std::optional<QString> ListChooser::chosen() const {
  const auto selected = list_->selectedItems();
  // Both conditions must hold: a rejected dialog yields nothing even if a row is selected, and so
  // does an accepted dialog with no selection.
  if (result() != QDialog::Accepted || selected.isEmpty()) return std::nullopt;
  return selected.front()->text();
}

QString askListChoice(const QString& title, const QString& prompt, const QStringList& entries,
                      const QString& defaultItem) {
  ListChooser chooser(title, prompt, entries, defaultItem);
  chooser.show();
  chooser.raise();
  chooser.activateWindow();
  chooser.exec();
  return chooser.chosen().value_or(QStringLiteral("false"));
}

}  // namespace standin
