// The drive combo box: an editable list of mount roots, RQ7 cards first and marked, each group
// sorted, that tells the dialog when its list drops down, when it closes up, when the user
// changes its selection and when the user edits the field's text.
#pragma once

#include <QComboBox>

#include "volume_lister.h"

class QStandardItemModel;
class QTreeView;

namespace rq7::ui {

class DriveComboBox : public QComboBox {
    Q_OBJECT

public:
    explicit DriveComboBox(QWidget* parent = nullptr);

    // Before the list opens, dropDown() lets the dialog rebuild it.
    void showPopup() override;
    // closeUp() follows once the entry chosen in the list (if any) has become current.
    void hidePopup() override;

    // List access in the manner of the combo-box messages: none of these reports a
    // selection change.
    void ResetContent();
    // Inserts the entry at its sorted place in its group; shows the label and size beside the
    // root in the list, and marks an RQ7 card.
    int AddString(const Volume& volume);
    // The first entry when the list holds two or more RQ7 cards: AllCardsText(cards), which
    // stands for all of them at once.
    void AddAllCardsEntry(int cards);
    static QString AllCardsText(int cards);
    // Selects the first entry that begins with prefix (case as typed) and shows its text;
    // -1 and no change when none does or the prefix is empty.
    int SelectString(const QString& prefix);
    void SetWindowText(const QString& text);
    int GetCurSel() const { return currentIndex(); }
    QString GetLBText(int index) const { return index >= 0 ? itemText(index) : QString(); }

    // Set on an entry's root item: true for an RQ7 card.
    static constexpr int kRq7CardRole = Qt::UserRole + 1;
    // Set on the root item of the "All RQ7 cards" entry.
    static constexpr int kAllCardsRole = Qt::UserRole + 2;

signals:
    void dropDown();
    void closeUp();
    void selChange();
    void editChange();

private:
    class Quiet;

    QStandardItemModel* m_model;
    QTreeView* m_list;
    int m_quiet = 0;
    bool m_listOpen = false;
};

} // namespace rq7::ui
