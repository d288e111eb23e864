/*
 * Swaps process-wide state for the demo window tests, the message box recorder and QXSIM_DIR, and
 * clears it in the destructors instead of restoring an earlier value, so objects of one type must
 * not overlap.
 */
#include "lockdemo/LockdemoTestSupport.h"

#include <cstdlib>
#include <memory>

#include <QApplication>
#include <gtest/gtest.h>

#include "support/Process.h"
#include "support/QtTestEnvironment.h"

namespace {
// Registered during static initialisation, before the tests run; googletest takes ownership and
// deletes it.
[[maybe_unused]] ::testing::Environment* const kQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new QtTestEnvironment);
}  // namespace

RecordedBoxes::RecordedBoxes()
{
    DemoMessageBox::SetRecorder([this](const DemoMessageBox::Shown& box) { Shown.push_back(box); });
}

RecordedBoxes::~RecordedBoxes()
{
    DemoMessageBox::SetRecorder({});
}

QStringList RecordedBoxes::Texts() const
{
    QStringList texts;
    for (const DemoMessageBox::Shown& box : Shown) texts << box.Text;
    return texts;
}

// dir_ is declared before folder_, so it is ready when the path is built from it.
SimulatedEncoder::SimulatedEncoder() : folder_(dir_.File("sim"))
{
    // The library reads the variable at every call.
    setenv("QXSIM_DIR", folder_.c_str(), 1);
}

SimulatedEncoder::~SimulatedEncoder()
{
    unsetenv("QXSIM_DIR");
}

std::string SimulatedEncoder::Sim(const std::vector<std::string>& args) const
{
    ProcessResult r = RunProgram(kSim, args, "", Env());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
}
