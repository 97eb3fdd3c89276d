/*
 * Builds the about box from its template and lets OK close it.
 */
#include "about_dlg.h"

#include <QPushButton>

#include "dialog_template.h"
#include "program_icon.h"

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
    const auto controls =
        rq7::ui::BuildDialog(*this, rq7::res::kAboutDialog, rq7::ui::ProgramIcon());
    setWindowIcon(rq7::ui::ProgramIcon());
    // The cast is unchecked, so the template must give IDOK to a push button; at() throws if no
    // control has it.
    auto* ok = static_cast<QPushButton*>(controls.at(rq7::res::IDOK));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    ok->setFocus();
}
