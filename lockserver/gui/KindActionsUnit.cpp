/*
 * Builds, for each interface kind, the closures the main window runs for Option and Test, and
 * passes on the door-lock kind's link for the status bar. The closures capture the device holders
 * by reference, so those must outlive the main window. Each Test closure looks for the device at
 * the click, before any dialog is built.
 */
#include "gui/KindActionsUnit.h"

#include "doorlock/BaseDoorlockUnit.h"
#include "gui/DoorlockTestFormUnit.h"
#include "gui/MemberTestFormUnit.h"
#include "gui/PoliceGuestBoxUnit.h"
#include "member/BaseMemberUnit.h"
#include "police/BasePoliceUnit.h"

TKindActions DoorlockActions(const DoorlockServices& services)
{
    return {[&services] {
                if (services.Doorlock) services.Doorlock->ShowOptions();
            },
            [&services](QWidget* parent) {
                if (!services.Doorlock) return;
                TDoorlockTestForm form(services, parent);
                form.exec();
            },
            services.Link};
}

TKindActions MemberActions(TLockedDevice<TBaseMember>& member)
{
    return {[&member] { member.Use([](TBaseMember& device) { device.ShowOptions(); }); },
            [&member](QWidget* parent) {
                if (!member.Present()) return;
                TMemberTestForm form(member, parent);
                form.exec();
            }};
}

TKindActions PoliceActions(TLockedDevice<TBasePolice>& police)
{
    return {[&police] { police.Use([](TBasePolice& device) { device.ShowOptions(); }); },
            [&police](QWidget* parent) {
                if (police.Present()) ShowPoliceGuest(parent, police);
            }};
}
