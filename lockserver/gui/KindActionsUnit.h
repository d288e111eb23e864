#pragma once
// The window's Option and Test actions of each interface kind, for the entry to hand to the
// main window. Each does nothing when its kind has no device.

#include "doorlockservice/DoorlockServicesUnit.h"
#include "gui/MainFormUnit.h"
#include "service/LockedDeviceUnit.h"

class TBaseMember;
class TBasePolice;

// The driver's settings dialog; the door-lock test dialog.
TKindActions DoorlockActions(const DoorlockServices& services);
// The reader's settings; the member-card test dialog.
TKindActions MemberActions(TLockedDevice<TBaseMember>& member);
// The guest source's settings; the current guest's record in a message box.
TKindActions PoliceActions(TLockedDevice<TBasePolice>& police);
