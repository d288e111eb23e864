// Qt's own texts, such as the standard buttons of a message box, read in Chinese.

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>
#include <gtest/gtest.h>

#include "gui/Dialogs.h"

namespace {

TEST(QtTranslationTest, StandardButtonsReadInChinese)
{
    QTranslator* translator = MessageBoxes::LoadQtTranslation(*qApp);
    ASSERT_NE(translator, nullptr) << "Qt's translations are missing (package qt6-translations-l10n)";
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel | QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(box.button(QMessageBox::Ok)->text(), "确定");
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), "取消");
    EXPECT_EQ(box.button(QMessageBox::Yes)->text(), "是(&Y)");
    EXPECT_EQ(box.button(QMessageBox::No)->text(), "否(&N)");
    // The other window tests see Qt's texts as they were.
    QCoreApplication::removeTranslator(translator);
    delete translator;
}

}  // namespace
