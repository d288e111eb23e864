/*
 * Copies the current guest out of the police device inside Use, then builds and shows its XML
 * after Use has returned, so the device is not in use while the message box is open.
 */
#include "gui/PoliceGuestBoxUnit.h"

#include <exception>
#include <optional>

#include <QString>

#include "gui/Dialogs.h"
#include "police/BasePoliceUnit.h"

void ShowPoliceGuest(QWidget* parent, TLockedDevice<TBasePolice>& police)
{
    std::optional<TPoliceGuest> guest;
    police.Use([&guest](TBasePolice& device) { guest = device.GetGuest(); });
    if (!guest) {
        MessageBoxes::Plain(parent, QStringLiteral("当前没有客人资料"));
        return;
    }
    try {
        MessageBoxes::Plain(parent, QString::fromStdString(BuildGuestXml(*guest)));
    } catch (const std::exception& e) {
        MessageBoxes::ShowException(parent, QString::fromStdString(e.what()));
    }
}
