#pragma once
// The police kind's test: the current guest's record shown in a message box.

#include "service/LockedDeviceUnit.h"

class QWidget;
class TBasePolice;

// Shows the guest XML of the police device's current guest, "当前没有客人资料" without one,
// or the error when the record cannot be written as XML.
void ShowPoliceGuest(QWidget* parent, TLockedDevice<TBasePolice>& police);
