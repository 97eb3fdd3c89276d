#include "drive_selector.h"

#include <QHeaderView>
#include <QLocale>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTreeView>
#include <algorithm>

#include "program_icon.h"

namespace rq7::ui {

namespace {

// What the list shows beside the root: "RQ7 card: RQ7CARD, 7.9 GB" or "STICK, 16.0 GB".
QString DescriptionOf(const Volume& volume) {
    QStringList parts;
    if (!volume.label.isEmpty()) {
        parts << volume.label;
    }
    if (volume.bytesTotal >= 0) {
        // Powers of 1000, as the size printed on a card.
        parts << QLocale().formattedDataSize(volume.bytesTotal, 1, QLocale::DataSizeSIFormat);
    }
    const QString details = parts.join(QStringLiteral(", "));
    if (!volume.rq7Card) {
        return details;
    }
    return details.isEmpty() ? QStringLiteral("RQ7 card") : QStringLiteral("RQ7 card: ") + details;
}

} // namespace

// Marks a change made by the program, which the dialog must not take for the user's.
class DriveComboBox::Quiet {
public:
    explicit Quiet(DriveComboBox& combo) : m_combo(combo) { ++m_combo.m_quiet; }
    ~Quiet() { --m_combo.m_quiet; }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;

private:
    DriveComboBox& m_combo;
};

DriveComboBox::DriveComboBox(QWidget* parent)
    : QComboBox(parent), m_model(new QStandardItemModel(0, 2, this)), m_list(new QTreeView) {
    setEditable(true);
    // A typed text is only ever matched against the list when it drops down: no completion
    // while typing, and Enter never adds the text as an entry.
    setCompleter(nullptr);
    setInsertPolicy(QComboBox::NoInsert);
    setMaxVisibleItems(10);

    // Root path and label side by side, so that a card is recognised by either.
    m_list->setHeaderHidden(true);
    m_list->setRootIsDecorated(false);
    m_list->setItemsExpandable(false);
    m_list->setAllColumnsShowFocus(true);
    m_list->setUniformRowHeights(true);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setModel(m_model);
    setView(m_list);
    setModelColumn(0);

    connect(this, &QComboBox::currentIndexChanged, this, [this] {
        if (m_quiet == 0) {
            emit selChange();
        }
    });
    // The field is narrower than a long mount root; the tool tip shows it whole.
    connect(this, &QComboBox::editTextChanged, this, [this](const QString& text) {
        setToolTip(text);
        if (m_quiet == 0) {
            emit editChange();
        }
    });
}

void DriveComboBox::showPopup() {
    emit dropDown();
    // The list is as wide as root and label need, and never narrower than the field.
    m_list->header()->setStretchLastSection(false);
    m_list->resizeColumnToContents(0);
    m_list->resizeColumnToContents(1);
    int contents = m_list->columnWidth(0) + m_list->columnWidth(1) + 2 * m_list->frameWidth();
    if (count() > maxVisibleItems()) {
        contents += m_list->verticalScrollBar()->sizeHint().width();
    }
    m_list->header()->setStretchLastSection(true);
    m_list->setMinimumWidth(std::max(width(), contents));
    m_listOpen = true;
    QComboBox::showPopup();
}

void DriveComboBox::hidePopup() {
    QComboBox::hidePopup();
    if (!m_listOpen) {
        return;
    }
    m_listOpen = false;
    // The list closes before it makes the entry it was closed on current; the dialog hears
    // of the close-up once that has happened.
    QMetaObject::invokeMethod(this, &DriveComboBox::closeUp, Qt::QueuedConnection);
}

void DriveComboBox::ResetContent() {
    const Quiet quiet(*this);
    m_model->removeRows(0, m_model->rowCount());
    setCurrentIndex(-1);
}

int DriveComboBox::AddString(const Volume& volume) {
    const Quiet quiet(*this);
    auto before = [&](int row) {
        if (m_model->item(row, 0)->data(kAllCardsRole).toBool()) {
            return true; // the entry for all cards stays first
        }
        const bool rowCard = m_model->item(row, 0)->data(kRq7CardRole).toBool();
        if (rowCard != volume.rq7Card) {
            return rowCard; // cards come first
        }
        return QString::compare(m_model->item(row, 0)->text(), volume.rootPath) <= 0;
    };
    int row = 0;
    while (row < m_model->rowCount() && before(row)) {
        ++row;
    }
    const bool hadSelection = currentIndex() >= 0;
    const QString editText = currentText();
    auto* root = new QStandardItem(volume.rootPath);
    auto* description = new QStandardItem(DescriptionOf(volume));
    root->setData(volume.rq7Card, kRq7CardRole);
    if (volume.rq7Card) {
        QFont bold = font();
        bold.setBold(true);
        root->setFont(bold);
        description->setFont(bold);
        description->setIcon(ProgramIcon());
    }
    root->setEditable(false);
    description->setEditable(false);
    m_model->insertRow(row, QList<QStandardItem*>{root, description});
    if (!hadSelection && currentIndex() >= 0) {
        // Adding an entry never selects it, not even the first one.
        setCurrentIndex(-1);
        setEditText(editText);
    }
    return row;
}

QString DriveComboBox::AllCardsText(int cards) {
    return QStringLiteral("All RQ7 cards (%1)").arg(cards);
}

void DriveComboBox::AddAllCardsEntry(int cards) {
    const Quiet quiet(*this);
    const bool hadSelection = currentIndex() >= 0;
    const QString editText = currentText();
    auto* root = new QStandardItem(AllCardsText(cards));
    auto* description = new QStandardItem(QStringLiteral("each button runs on every RQ7 card"));
    root->setData(true, kAllCardsRole);
    QFont bold = font();
    bold.setBold(true);
    root->setFont(bold);
    description->setFont(bold);
    description->setIcon(ProgramIcon());
    root->setEditable(false);
    description->setEditable(false);
    m_model->insertRow(0, QList<QStandardItem*>{root, description});
    if (!hadSelection && currentIndex() >= 0) {
        setCurrentIndex(-1);
        setEditText(editText);
    }
}

int DriveComboBox::SelectString(const QString& prefix) {
    if (prefix.isEmpty()) {
        return -1;
    }
    for (int row = 0; row < count(); ++row) {
        if (itemText(row).startsWith(prefix, Qt::CaseSensitive)) {
            const Quiet quiet(*this);
            setCurrentIndex(row);
            setEditText(itemText(row));
            return row;
        }
    }
    return -1;
}

void DriveComboBox::SetWindowText(const QString& text) {
    const Quiet quiet(*this);
    setEditText(text);
}

} // namespace rq7::ui
