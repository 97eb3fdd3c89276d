// The main dialog: drive selector, command buttons and progress bar. It is the UpdateHost of
// every command it runs.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>
#include <cstdint>
#include <map>

#include <vector>

#include "rq7_update.h"
#include "transfer_progress.h"
#include "volume_lister.h"

class QAction;
class QMenu;
class QProgressBar;
class QPushButton;

namespace rq7::ui {
class DriveComboBox;
}

class CRQ7_Update_ToolDlg : public QDialog, public rq7::UpdateHost {
    Q_OBJECT

public:
    // settings: the server the commands talk to (the defaults in the program).
    explicit CRQ7_Update_ToolDlg(rq7::ui::VolumeLister listVolumes = rq7::ui::ListMountedVolumes,
                                 rq7::ClientSettings settings = {}, QWidget* parent = nullptr);
    ~CRQ7_Update_ToolDlg() override;

    // UpdateHost
    void ShowMessage(const std::string& text) override;
    void SetProgressRange(std::int32_t max) override;
    void SetProgressPos(std::int32_t pos) override;
    void RefreshAndPump() override;
    bool KeepAlive() override;
    void FileStarted(std::size_t index, std::size_t count, std::int32_t next) override;
    void TransferProgress(const std::string& cardName, std::uint64_t bytes,
                          std::int64_t total) override;
    void ShowAccount(const std::string& text) override;
    void ShowStopped(const std::string& text) override;

    // The bar's range is the commands' range times this, so that a file's bytes move it
    // between two positions; a position p is the bar's value p * kProgressScale.
    static constexpr std::int32_t kProgressScale = 1000;

    // true: controls to members; false: members to controls.
    bool UpdateData(bool saveAndValidate = true);

    // The control built with the template id, nullptr for none.
    QWidget* GetDlgItem(int id) const;
    // Stands in for the window's system menu, which the window manager owns; the dialog
    // shows it as its context menu (right click, Shift+F10, the Menu key).
    QMenu* GetSystemMenu() const { return m_systemMenu; }

    // Ending the dialog while a command runs stops the command; the dialog ends once the
    // command has returned.
    void done(int result) override;

protected:
    void DoDataExchange(bool saveAndValidate);
    bool OnInitDialog();
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ConnectMessageMap();
    void OnSysCommand(int id);
    void OnSafeRemoval();
    void UpdateSafeRemovalEntry();
    void ShowContextMenuAtFocus();
    void OnBnClickedUpdateManuals();
    void OnCbnDropdownDrive();
    void OnCbnCloseupDrive();
    void OnCbnSelchangeDrive();
    void OnCbnEditchangeDrive();
    // The chosen drive is what the field shows: its text, blanks at either end dropped.
    void TargetFollowsField();
    void OnBnClickedFormat();
    void OnBnClickedUpdateSoftware();

    // name: the command as the log calls it ("software"); none for a safe removal, which
    // is no run of an update.
    template <typename Command> void RunCommand(const char* name, Command command);
    // The numbers of the download under way in the bar's text and its accessible value, at
    // most four times a second; force shows them at once, an empty meter clears them.
    void ShowTransfer(bool force);
    // A run's end or stop while the window is not the active one: a desktop notification
    // with the result in one line, and the window asks for attention.
    void TellAway(const std::string& text, bool always);
    // The cards of the set that the last command on them left done, and the list shows as
    // removable.
    std::vector<std::string> RemovableDoneCards() const;
    void RemoveCardSet();
    void EnableCommandInput(bool enable);

    QIcon m_hIcon;
    rq7::ui::DriveComboBox* m_comboDrive = nullptr;
    QString m_strDriveText;
    QProgressBar* m_progress = nullptr;

    QPushButton* m_btnOk = nullptr;
    QPushButton* m_btnCancel = nullptr;
    QPushButton* m_btnUpdateManuals = nullptr;
    QPushButton* m_btnFormat = nullptr;
    QPushButton* m_btnUpdateSoftware = nullptr;
    QMenu* m_systemMenu = nullptr;
    QAction* m_safeRemovalEntry = nullptr;
    std::map<int, QWidget*> m_controls;

    rq7::ui::VolumeLister m_listVolumes;
    std::vector<rq7::ui::Volume> m_volumes; // as the list last showed them
    // The RQ7 cards the list showed when it was last opened, when there were two or more:
    // its first entry then stands for all of them.
    std::vector<std::string> m_listCards;
    // The cards the buttons run on while that entry is chosen (else empty), and how each
    // fared in the last command on them.
    std::vector<std::string> m_cardSet;
    std::vector<rq7::CardResult> m_setResults;
    rq7::ClientSettings m_settings;

    bool m_commandRunning = false;
    bool m_stopRequested = false; // the user ended the dialog during the command
    int m_endResult = QDialog::Rejected;
    bool m_blockingInput = false;
    // The position last set and where the file under way would take the bar; no file when
    // m_progressNext is not above m_progressPos.
    std::int32_t m_progressPos = 0;
    std::int32_t m_progressNext = 0;
    rq7::TransferMeter m_meter;
    std::chrono::steady_clock::time_point m_transferShown{};
    // The whole account of the message that comes next, for its details part; and the last
    // account of the command under way, for the log.
    std::string m_account;
    std::string m_runAccount;
};
