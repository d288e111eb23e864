#pragma once
// One application object for all window tests of a test program, on the offscreen platform
// unless told otherwise. A program registers it once:
//   ::testing::AddGlobalTestEnvironment(new QtTestEnvironment);

#include <memory>

#include <QApplication>
#include <gtest/gtest.h>

class QtTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        app_ = std::make_unique<QApplication>(argc_, argv_);
    }
    void TearDown() override { app_.reset(); }

private:
    int argc_ = 1;
    char name_[5] = "test";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QApplication> app_;
};
