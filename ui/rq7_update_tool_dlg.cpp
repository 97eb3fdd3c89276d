#include "rq7_update_tool_dlg.h"

#include <QApplication>
#include <QContextMenuEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <algorithm>
#include <cstdint>
#include <thread>
#include <utility>

#include "about_dlg.h"
#include "accessible_progress.h"
#include "desktop_notification.h"
#include "dialog_template.h"
#include "drive_selector.h"
#include "message_box.h"
#include "program_icon.h"
#include "run_log.h"
#include "safe_removal.h"
#include "string_table.h"

namespace {

constexpr int IDM_ABOUTBOX = 0x0010;
constexpr int IDM_SAFE_REMOVAL = 0x0020;
constexpr int SC_CLOSE = 0xF060;

// The input that KeepAlive discards while a download waits on the network.
bool IsUserInput(QEvent::Type type) {
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
        return true;
    default:
        return false;
    }
}

} // namespace

CRQ7_Update_ToolDlg::CRQ7_Update_ToolDlg(rq7::ui::VolumeLister listVolumes,
                                         rq7::ClientSettings settings, QWidget* parent)
    // A resizable application window with caption, close box and no minimise or maximise
    // boxes.
    : QDialog(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      m_hIcon(rq7::ui::ProgramIcon()), m_listVolumes(std::move(listVolumes)),
      m_settings(std::move(settings)) {
    // No layout: the controls keep their places when the frame is resized.
    m_controls = rq7::ui::BuildDialog(*this, rq7::res::kMainDialog, m_hIcon);
    // DDX_Control: the members take the controls built from the template.
    m_comboDrive = static_cast<rq7::ui::DriveComboBox*>(GetDlgItem(rq7::res::IDC_COMBO_DRIVE));
    m_progress = static_cast<QProgressBar*>(GetDlgItem(rq7::res::IDC_PROGRESS));
    m_btnOk = static_cast<QPushButton*>(GetDlgItem(rq7::res::IDOK));
    m_btnCancel = static_cast<QPushButton*>(GetDlgItem(rq7::res::IDCANCEL));
    m_btnUpdateManuals = static_cast<QPushButton*>(GetDlgItem(rq7::res::IDC_UPDATE_MANUALS));
    m_btnFormat = static_cast<QPushButton*>(GetDlgItem(rq7::res::IDC_FORMAT));
    m_btnUpdateSoftware = static_cast<QPushButton*>(GetDlgItem(rq7::res::IDC_UPDATE_SOFTWARE));
    m_systemMenu = new QMenu(this);
    m_systemMenu->setObjectName(QStringLiteral("systemMenu"));
    // A screen reader names the field by its label, and the bar by what it shows.
    if (auto* label = findChild<QLabel*>(QStringLiteral("driveLabel"))) {
        label->setBuddy(m_comboDrive);
        m_comboDrive->setAccessibleName(label->text());
        m_comboDrive->lineEdit()->setAccessibleName(label->text());
    }
    rq7::ui::InstallAccessibleProgress();
    m_progress->setAccessibleName(QString::fromUtf8(rq7::res::kStrProgressName));
    // The Menu key reaches the focused control as a keyboard context-menu event, which the
    // field's line edit would answer with its own menu (cut, copy, paste): the dialog takes
    // it, and the field keeps its menu for the right click. Shift+F10 gives no such event on
    // Linux, so a shortcut opens the dialog's menu wherever the focus is.
    // The combo box hands such an event straight to its line edit, so both are watched.
    m_comboDrive->installEventFilter(this);
    m_comboDrive->lineEdit()->installEventFilter(this);
    auto* shiftF10 = new QShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F10), this);
    shiftF10->setObjectName(QStringLiteral("contextMenuShortcut"));
    connect(shiftF10, &QShortcut::activated, this, &CRQ7_Update_ToolDlg::ShowContextMenuAtFocus);
    ConnectMessageMap();
    OnInitDialog();
}

CRQ7_Update_ToolDlg::~CRQ7_Update_ToolDlg() = default;

QWidget* CRQ7_Update_ToolDlg::GetDlgItem(int id) const {
    const auto it = m_controls.find(id);
    return it == m_controls.end() ? nullptr : it->second;
}

// The one place where each control's event meets its handler.
void CRQ7_Update_ToolDlg::ConnectMessageMap() {
    connect(m_systemMenu, &QMenu::triggered, this,
            [this](QAction* action) { OnSysCommand(action->data().toInt()); });
    connect(m_btnUpdateManuals, &QPushButton::clicked, this,
            &CRQ7_Update_ToolDlg::OnBnClickedUpdateManuals);
    connect(m_comboDrive, &rq7::ui::DriveComboBox::dropDown, this,
            &CRQ7_Update_ToolDlg::OnCbnDropdownDrive);
    connect(m_comboDrive, &rq7::ui::DriveComboBox::closeUp, this,
            &CRQ7_Update_ToolDlg::OnCbnCloseupDrive);
    connect(m_comboDrive, &rq7::ui::DriveComboBox::selChange, this,
            &CRQ7_Update_ToolDlg::OnCbnSelchangeDrive);
    connect(m_comboDrive, &rq7::ui::DriveComboBox::editChange, this,
            &CRQ7_Update_ToolDlg::OnCbnEditchangeDrive);
    connect(m_btnFormat, &QPushButton::clicked, this, &CRQ7_Update_ToolDlg::OnBnClickedFormat);
    connect(m_btnUpdateSoftware, &QPushButton::clicked, this,
            &CRQ7_Update_ToolDlg::OnBnClickedUpdateSoftware);
    // OK and Cancel keep the dialog's own handling: they end it.
    connect(m_btnOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

bool CRQ7_Update_ToolDlg::OnInitDialog() {
    UpdateData(false);

    // The about entry after a separator; the Close entry before it stands in for the rest of
    // a system menu, and safe removal sits between them, after a separator of its own.
    QAction* closeEntry = m_systemMenu->addAction(QString::fromUtf8(rq7::res::kStrClose));
    closeEntry->setData(SC_CLOSE);
    closeEntry->setObjectName(QStringLiteral("closeEntry"));
    m_systemMenu->addSeparator();
    m_safeRemovalEntry = m_systemMenu->addAction(QString::fromUtf8(rq7::res::kStrSafeRemoval));
    m_safeRemovalEntry->setData(IDM_SAFE_REMOVAL);
    m_safeRemovalEntry->setObjectName(QStringLiteral("safeRemovalEntry"));
    UpdateSafeRemovalEntry();
    const QString aboutMenu = QString::fromUtf8(rq7::res::kStrAboutBox);
    if (!aboutMenu.isEmpty()) {
        m_systemMenu->addSeparator();
        QAction* aboutEntry = m_systemMenu->addAction(aboutMenu);
        aboutEntry->setData(IDM_ABOUTBOX);
        aboutEntry->setObjectName(QStringLiteral("aboutEntry"));
    }

    setWindowIcon(m_hIcon);

    // The first visible control that takes the focus: the drive field (OK and Cancel come
    // before it but are hidden).
    for (const rq7::res::ControlTemplate& control : rq7::res::kMainDialog.controls) {
        QWidget* widget = GetDlgItem(control.id);
        if (widget != nullptr && control.visible && control.tabStop && widget->isEnabled()) {
            widget->setFocus();
            break;
        }
    }
    return true;
}

bool CRQ7_Update_ToolDlg::UpdateData(bool saveAndValidate) {
    DoDataExchange(saveAndValidate);
    return true;
}

void CRQ7_Update_ToolDlg::DoDataExchange(bool saveAndValidate) {
    // The combo-box string exchange: towards the member it takes the field's text; towards
    // the control it selects the first entry that begins with the member's text, or else
    // puts the text into the field.
    if (saveAndValidate) {
        m_strDriveText = m_comboDrive->currentText();
    } else if (m_comboDrive->SelectString(m_strDriveText) < 0) {
        m_comboDrive->SetWindowText(m_strDriveText);
    }
}

// ---- UpdateHost ----

void CRQ7_Update_ToolDlg::ShowMessage(const std::string& text) {
    const std::string account = std::exchange(m_account, std::string());
    if (m_commandRunning) {
        m_runAccount = account.empty() ? text : account;
        // The run's numbers end with it: the box does not stand beside a file's last ones.
        m_meter.Clear();
        ShowTransfer(true);
    }
    if (m_stopRequested) {
        TellAway(m_runAccount, true); // the user has closed the tool: the box would not be read
        return;
    }
    if (m_commandRunning) {
        TellAway(text, false);
    }
    // The box keeps its limit; the whole account is in its details, with where the log is.
    // A one-line message that is the whole account ("Done !") needs none.
    QString details;
    if (!account.empty() && (account != text || text.find('\n') != std::string::npos)) {
        details = QString::fromStdString(account) + QStringLiteral("\n\n") +
                  QString::fromUtf8(rq7::res::kStrLogAt) +
                  QString::fromStdString(rq7::RunLogPath()) + QStringLiteral(".");
    }
    rq7::ui::ShowToolMessage(this, QString::fromStdString(text), details);
}

void CRQ7_Update_ToolDlg::ShowAccount(const std::string& text) {
    m_account = text;
}

void CRQ7_Update_ToolDlg::ShowStopped(const std::string& text) {
    // The window goes once the command returns: the notification and the log keep what the
    // stop left.
    m_runAccount = text;
    TellAway(text, true);
}

void CRQ7_Update_ToolDlg::TellAway(const std::string& text, bool always) {
    if (!always && isActiveWindow()) {
        return;
    }
    QString line = QString::fromStdString(text.substr(0, text.find('\n')));
    if (line.endsWith(QLatin1Char(':'))) {
        line.chop(1);
    }
    rq7::ui::NotifyDesktop(QString::fromUtf8(rq7::res::kAppName), line);
    QApplication::alert(this);
}

void CRQ7_Update_ToolDlg::SetProgressRange(std::int32_t max) {
    // An empty range would turn the bar into a busy indicator; an empty bar is what is meant.
    // Far below INT32_MAX however long the list: its buffer holds fewer than a million lines.
    const std::int64_t scaled = std::int64_t{std::max<std::int32_t>(max, 1)} * kProgressScale;
    m_progress->setRange(0, static_cast<int>(std::min<std::int64_t>(scaled, INT32_MAX)));
    m_progressNext = m_progressPos;
}

void CRQ7_Update_ToolDlg::SetProgressPos(std::int32_t pos) {
    const std::int64_t scaled = std::int64_t{pos} * kProgressScale;
    m_progress->setValue(static_cast<int>(
        std::clamp<std::int64_t>(scaled, m_progress->minimum(), m_progress->maximum())));
    m_progressPos = pos;
    m_progressNext = pos; // until a file starts
}

void CRQ7_Update_ToolDlg::FileStarted(std::size_t index, std::size_t count, std::int32_t next) {
    m_progressNext = next;
    m_meter.FileStarted(index, count);
}

void CRQ7_Update_ToolDlg::ShowTransfer(bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - m_transferShown < std::chrono::milliseconds(250)) {
        return;
    }
    m_transferShown = now;
    const QString text = QString::fromStdString(m_meter.Text());
    // The bar's text is its accessible value too; "%" followed by a letter would be taken
    // for one of the bar's own place holders.
    QString format = text;
    format.replace(QLatin1Char('%'), QStringLiteral("%\u200B"));
    m_progress->setFormat(text.isEmpty() ? QStringLiteral("%p%") : format);
    m_progress->setTextVisible(!text.isEmpty());
    m_progress->setAccessibleDescription(text);
}

void CRQ7_Update_ToolDlg::TransferProgress(const std::string& cardName, std::uint64_t bytes,
                                           std::int64_t total) {
    const bool first = !m_meter.Active();
    m_meter.Progress(cardName, bytes, total);
    ShowTransfer(first);
    if (m_progressNext <= m_progressPos || total <= 0) {
        return; // no file under way, or its size unknown: the bar keeps the file's position
    }
    // Strictly between the file's position and the next: the next is reached when the next
    // file starts, and a value between two positions never lands on one, so that the bar's
    // value always tells a file's start from its progress.
    const std::int64_t from = std::int64_t{m_progressPos} * kProgressScale;
    const std::int64_t span = std::int64_t{m_progressNext - m_progressPos} * kProgressScale;
    const double done = std::min(1.0, static_cast<double>(bytes) / static_cast<double>(total));
    std::int64_t value = from + static_cast<std::int64_t>(done * static_cast<double>(span));
    if (value % kProgressScale == 0 && value > from) {
        ++value;
    }
    value = std::min(value, from + span - 1);
    if (value > m_progress->value() && value <= m_progress->maximum()) {
        m_progress->setValue(static_cast<int>(value));
    }
}

void CRQ7_Update_ToolDlg::RefreshAndPump() {
    // A field that already shows the member is left as it is: the exchange would turn a typed
    // root into a longer entry that begins with it, and the field would name another card
    // than the one being written.
    if (m_comboDrive->currentText() != m_strDriveText) {
        UpdateData(false);
    }
    // Handles every event that is waiting and returns without waiting for more.
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

bool CRQ7_Update_ToolDlg::KeepAlive() {
    if (!m_stopRequested && !m_blockingInput) {
        // The window repaints and answers the window manager; the user's input is discarded,
        // not kept for later: only Escape and the close box come through, to stop the command.
        m_blockingInput = true;
        qApp->installEventFilter(this);
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        qApp->removeEventFilter(this);
        m_blockingInput = false;
    }
    return !m_stopRequested;
}

bool CRQ7_Update_ToolDlg::eventFilter(QObject* watched, QEvent* event) {
    if (m_blockingInput && IsUserInput(event->type())) {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
                reject();
            }
        }
        return true;
    }
    if (event->type() == QEvent::ContextMenu &&
        static_cast<QContextMenuEvent*>(event)->reason() == QContextMenuEvent::Keyboard) {
        ShowContextMenuAtFocus();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

// ---- Commands ----

template <typename Command>
void CRQ7_Update_ToolDlg::RunCommand(const char* name, Command command) {
    if (m_commandRunning) {
        return;
    }
    m_commandRunning = true;
    m_stopRequested = false;
    m_runAccount.clear();
    m_meter.Clear();
    const QPointer<QWidget> focus = focusWidget();
    // The controls are off during the command: the bar holds the focus meanwhile, so that a
    // screen reader follows the run and the keyboard focus is somewhere.
    m_progress->setFocusPolicy(Qt::StrongFocus);
    m_progress->setFocus();
    EnableCommandInput(false);
    command();
    EnableCommandInput(true);
    m_meter.Clear();
    ShowTransfer(true);
    m_progress->setFocusPolicy(Qt::NoFocus);
    if (focus != nullptr && focus->isVisible() && focus->isEnabled()) {
        focus->setFocus();
    } else {
        m_comboDrive->setFocus();
    }
    m_commandRunning = false;
    if (name != nullptr) {
        std::vector<std::string> cards = m_cardSet;
        if (cards.empty()) {
            cards.push_back(rq7::TargetDrive);
        }
        rq7::AppendRunLog(
            rq7::RunLogPath(),
            {rq7::res::kAppName, name, cards,
             std::string(name) == "markers" ? std::string() : m_settings.EffectiveBaseUrl(),
             // a command that says nothing at its end is done
             m_runAccount.empty() ? std::string("Done !") : m_runAccount});
    }
    UpdateSafeRemovalEntry();
    if (m_stopRequested) {
        m_stopRequested = false;
        QDialog::done(m_endResult);
    }
}

void CRQ7_Update_ToolDlg::EnableCommandInput(bool enable) {
    // One command at a time, and the drive stays as it was when the command started.
    for (QWidget* control :
         {static_cast<QWidget*>(m_comboDrive), static_cast<QWidget*>(m_btnUpdateManuals),
          static_cast<QWidget*>(m_btnFormat), static_cast<QWidget*>(m_btnUpdateSoftware)}) {
        control->setEnabled(enable);
    }
    UpdateSafeRemovalEntry();
}

void CRQ7_Update_ToolDlg::OnBnClickedUpdateManuals() {
    RunCommand("manuals", [this] {
        if (m_cardSet.empty()) {
            rq7::UpdateManualsAndDatabase(*this, m_settings);
        } else {
            m_setResults.clear();
            rq7::UpdateManualsAndDatabase(*this, m_cardSet, m_settings, &m_setResults);
        }
    });
}

void CRQ7_Update_ToolDlg::OnBnClickedFormat() {
    RunCommand("markers", [this] {
        if (m_cardSet.empty()) {
            rq7::WriteMarkerFiles(*this);
        } else {
            m_setResults.clear();
            rq7::WriteMarkerFiles(*this, m_cardSet, &m_setResults);
        }
    });
}

void CRQ7_Update_ToolDlg::OnBnClickedUpdateSoftware() {
    RunCommand("software", [this] {
        if (m_cardSet.empty()) {
            rq7::UpdateSoftware(*this, m_settings);
        } else {
            m_setResults.clear();
            rq7::UpdateSoftware(*this, m_cardSet, m_settings, &m_setResults);
        }
    });
}

void CRQ7_Update_ToolDlg::done(int result) {
    if (m_commandRunning) {
        m_stopRequested = true;
        m_endResult = result;
        return;
    }
    QDialog::done(result);
}

// ---- Drive selector ----

void CRQ7_Update_ToolDlg::OnCbnDropdownDrive() {
    UpdateData(true);
    m_volumes = m_listVolumes();
    m_comboDrive->ResetContent();
    m_listCards.clear();
    for (const rq7::ui::Volume& volume : m_volumes) {
        m_comboDrive->AddString(volume);
        if (volume.rq7Card) {
            m_listCards.push_back(volume.rootPath.toStdString());
        }
    }
    if (m_listCards.size() >= 2) {
        m_comboDrive->AddAllCardsEntry(static_cast<int>(m_listCards.size()));
    } else {
        m_listCards.clear();
    }
    UpdateData(false);
    TargetFollowsField();
}

void CRQ7_Update_ToolDlg::OnCbnCloseupDrive() {
    const int selected = m_comboDrive->GetCurSel();
    // Closed on no entry: the field keeps its text, and with it the drive.
    if (selected >= 0) {
        m_strDriveText = m_comboDrive->GetLBText(selected);
    }
    // The focus stays in the field, where Enter ends the dialog as it would on the bar, and
    // where the next Tab goes on to the Manuals button.
    m_comboDrive->setFocus();
    UpdateData(false);
    TargetFollowsField();
}

void CRQ7_Update_ToolDlg::OnCbnSelchangeDrive() {
    const int selected = m_comboDrive->GetCurSel();
    if (selected >= 0) {
        m_strDriveText = m_comboDrive->GetLBText(selected);
        UpdateData(false);
    }
    TargetFollowsField();
}

void CRQ7_Update_ToolDlg::OnCbnEditchangeDrive() {
    UpdateData(true);
    TargetFollowsField();
}

void CRQ7_Update_ToolDlg::TargetFollowsField() {
    // A card shown in the field is the card written: with two cards on the desk, any other
    // rule writes the wrong one. An empty field is no drive.
    const QString text = m_comboDrive->currentText().trimmed();
    const bool allCards = !m_listCards.empty() && text == rq7::ui::DriveComboBox::AllCardsText(
                                                              static_cast<int>(m_listCards.size()));
    if (allCards != !m_cardSet.empty() || (allCards && m_cardSet != m_listCards)) {
        m_setResults.clear(); // another choice: nothing of it is done yet
    }
    m_cardSet = allCards ? m_listCards : std::vector<std::string>();
    rq7::TargetDrive = allCards ? std::string() : text.toStdString();
    UpdateSafeRemovalEntry();
}

// ---- Keyboard, system menu ----

void CRQ7_Update_ToolDlg::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
    if (enter && plain) {
        // A focused push button has taken its Enter already; anywhere else Enter is the
        // default button's, the hidden OK.
        m_btnOk->click();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CRQ7_Update_ToolDlg::contextMenuEvent(QContextMenuEvent* event) {
    if (event->reason() == QContextMenuEvent::Keyboard) {
        ShowContextMenuAtFocus(); // the event names where the mouse is, not the focus
        return;
    }
    UpdateSafeRemovalEntry();
    m_systemMenu->exec(event->globalPos());
}

void CRQ7_Update_ToolDlg::ShowContextMenuAtFocus() {
    // Opened from the keyboard: at the focused control, as a right click there would.
    QWidget* at = focusWidget() != nullptr ? focusWidget() : this;
    UpdateSafeRemovalEntry();
    m_systemMenu->exec(at->mapToGlobal(at->rect().center()));
}

void CRQ7_Update_ToolDlg::OnSysCommand(int id) {
    if ((id & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout(this);
        dlgAbout.exec();
    } else if (id == IDM_SAFE_REMOVAL) {
        OnSafeRemoval();
    } else if (id == SC_CLOSE) {
        close();
    }
}

// ---- Safe removal ----

void CRQ7_Update_ToolDlg::UpdateSafeRemovalEntry() {
    // Offered for the chosen drive when the list showed it as removable, and never while a
    // command runs (a command in another program is refused by the removal itself).
    if (!m_cardSet.empty()) {
        // For all cards: every card the last command on them left done.
        m_safeRemovalEntry->setEnabled(!RemovableDoneCards().empty() && !m_commandRunning);
        return;
    }
    const QString chosen = QString::fromStdString(rq7::TargetDrive);
    const bool removable =
        std::any_of(m_volumes.begin(), m_volumes.end(), [&](const rq7::ui::Volume& volume) {
            return volume.removable && volume.rootPath == chosen;
        });
    m_safeRemovalEntry->setEnabled(removable && !m_commandRunning);
}

std::vector<std::string> CRQ7_Update_ToolDlg::RemovableDoneCards() const {
    std::vector<std::string> cards;
    for (const rq7::CardResult& card : m_setResults) {
        const QString root = QString::fromStdString(card.root);
        const bool removable =
            std::any_of(m_volumes.begin(), m_volumes.end(), [&](const rq7::ui::Volume& volume) {
                return volume.removable && volume.rootPath == root;
            });
        if (card.result == rq7::CommandResult::Done && removable) {
            cards.push_back(card.root);
        }
    }
    return cards;
}

void CRQ7_Update_ToolDlg::RemoveCardSet() {
    RunCommand(nullptr, [this] {
        const std::vector<std::string> cards = RemovableDoneCards();
        std::vector<rq7::RemovalResult> results(cards.size());
        QEventLoop wait;
        std::thread removal([&] {
            for (std::size_t i = 0; i < cards.size(); ++i) {
                results[i] = rq7::RemoveCardSafely(cards[i]);
            }
            QMetaObject::invokeMethod(&wait, &QEventLoop::quit, Qt::QueuedConnection);
        });
        wait.exec(QEventLoop::ExcludeUserInputEvents);
        removal.join();
        std::string text;
        for (std::size_t i = 0; i < cards.size(); ++i) {
            text += (text.empty() ? "" : "\n") + cards[i] + ": " + results[i].message;
            if (results[i].outcome == rq7::RemovalOutcome::Removed) {
                // A card that has gone is no longer offered for removal.
                std::erase_if(m_setResults,
                              [&](const rq7::CardResult& card) { return card.root == cards[i]; });
            }
        }
        ShowMessage(text);
    });
}

void CRQ7_Update_ToolDlg::OnSafeRemoval() {
    UpdateSafeRemovalEntry();
    if (!m_safeRemovalEntry->isEnabled()) {
        return;
    }
    if (!m_cardSet.empty()) {
        RemoveCardSet();
        return;
    }
    RunCommand(nullptr, [this] {
        // udisks2 flushes the card before the unmount returns, which may take a while: the
        // window keeps repainting meanwhile, and the input waits until it has answered.
        const std::string root = rq7::TargetDrive;
        rq7::RemovalResult result;
        QEventLoop wait;
        std::thread removal([&] {
            result = rq7::RemoveCardSafely(root);
            QMetaObject::invokeMethod(&wait, &QEventLoop::quit, Qt::QueuedConnection);
        });
        wait.exec(QEventLoop::ExcludeUserInputEvents);
        removal.join();
        ShowMessage(result.message);
        if (result.outcome == rq7::RemovalOutcome::Removed) {
            // The card has gone: the field no longer names it, and nothing is chosen.
            m_strDriveText.clear();
            UpdateData(false);
            TargetFollowsField();
        }
    });
}
