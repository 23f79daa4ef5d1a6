#ifndef EVIZAD_MAINWINDOWFORM_H
#define EVIZAD_MAINWINDOWFORM_H

class ElidingLabel;
class MainWindow;
class QAction;
class QHBoxLayout;
class QMenu;
class QMenuBar;
class QProgressBar;
class QPushButton;
class QSpacerItem;
class QVBoxLayout;
class QWidget;

// The main window's widget tree. The pointers do not own: widgets belong to
// the window's object tree, layouts and spacers to what holds them.
class MainWindowForm
{
public:
    QAction *actionOpenBackup = nullptr;
    QAction *actionE_xit = nullptr;
    QWidget *centralWidget = nullptr;
    QVBoxLayout *verticalLayout = nullptr;
    QVBoxLayout *verticalLayout_2 = nullptr;
    QSpacerItem *verticalSpacer = nullptr;
    QProgressBar *progressBar = nullptr;
    ElidingLabel *backupNameLabel = nullptr;
    QSpacerItem *verticalSpacer_2 = nullptr;
    QHBoxLayout *horizontalLayout = nullptr;
    QPushButton *openBackupButton = nullptr;
    QPushButton *extractBackupButton = nullptr;
    QMenuBar *menuBar = nullptr;
    QMenu *menu_File = nullptr;

    void setupUi(MainWindow *window);
    void retranslateUi(MainWindow *window);
};

#endif
