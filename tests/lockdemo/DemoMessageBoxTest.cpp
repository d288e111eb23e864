// The demo window's boxes carry Qt's buttons in Chinese, as lockserver's do.

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>
#include <gtest/gtest.h>

#include "DemoMessageBox.h"

namespace {

TEST(DemoMessageBoxTest, StandardButtonsReadInChinese)
{
    QTranslator* translator = DemoMessageBox::LoadQtTranslation(*qApp);
    ASSERT_NE(translator, nullptr) << "Qt's translations are missing (package qt6-translations-l10n)";
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Ok);
    EXPECT_EQ(box.button(QMessageBox::Ok)->text(), "确定");
    // The other window tests see Qt's texts as they were.
    QCoreApplication::removeTranslator(translator);
    delete translator;
}

}  // namespace
