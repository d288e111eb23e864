#pragma once
// Shared pieces of the demo window tests: the application object, the message boxes taken
// instead of shown, and a simulated encoder in a temporary state folder.

#include <string>
#include <utility>
#include <vector>

#include <QStringList>

#include "DemoMessageBox.h"
#include "support/TestSupport.h"

inline const std::string kDeploy = DEPLOY_DIR;
inline const std::string kLibrary = kDeploy + "/libqxlocksdk.so";
inline const std::string kSim = kDeploy + "/qxsim";

// Takes every message box while alive; each counts as answered with OK.
class RecordedBoxes {
public:
    RecordedBoxes();
    ~RecordedBoxes();
    RecordedBoxes(const RecordedBoxes&) = delete;
    RecordedBoxes& operator=(const RecordedBoxes&) = delete;

    QStringList Texts() const;

    std::vector<DemoMessageBox::Shown> Shown;
};

// A fresh simulated encoder: QXSIM_DIR points into a temporary folder while the object lives.
class SimulatedEncoder {
public:
    SimulatedEncoder();
    ~SimulatedEncoder();
    SimulatedEncoder(const SimulatedEncoder&) = delete;
    SimulatedEncoder& operator=(const SimulatedEncoder&) = delete;

    // Runs qxsim on this encoder; fails the test when qxsim does.
    std::string Sim(const std::vector<std::string>& args) const;
    std::vector<std::pair<std::string, std::string>> Env() const { return {{"QXSIM_DIR", folder_}}; }

private:
    TempDir dir_;
    std::string folder_;
};
