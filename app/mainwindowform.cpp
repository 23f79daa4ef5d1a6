/*
 * Builds the main window's widgets, layouts and menu, and wires their signals to the window's
 * slots. setupUi() creates the objects first, then has retranslateUi() fill in the texts, and
 * makes the connections last. MainWindow afterwards works through the pointers set here, showing,
 * hiding and enabling the widgets as a run proceeds.
 */
#include "app/mainwindowform.h"

#include "app/elidinglabel.h"
#include "app/mainwindow.h"

#include <QAction>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

void MainWindowForm::setupUi(MainWindow *window)
{
    // A name given to the window beforehand is kept.
    if (window->objectName().isEmpty())
        window->setObjectName(QStringLiteral("MainWindow"));
    window->resize(320, 130);

    actionOpenBackup = new QAction(window);
    actionOpenBackup->setObjectName(QStringLiteral("actionOpenBackup"));
    actionE_xit = new QAction(window);
    actionE_xit->setObjectName(QStringLiteral("actionE_xit"));

    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QStringLiteral("centralWidget"));
    QSizePolicy expanding(QSizePolicy::Expanding, QSizePolicy::Expanding);
    expanding.setHorizontalStretch(0);
    expanding.setVerticalStretch(0);
    // setSizePolicy() replaces the whole policy, so the widget's own height-for-width flag is
    // carried over first.
    expanding.setHeightForWidth(centralWidget->sizePolicy().hasHeightForWidth());
    centralWidget->setSizePolicy(expanding);

    // Constructed with the central widget, this becomes that widget's layout at once. The inner
    // layouts start without a parent and get one when addLayout() nests them.
    verticalLayout = new QVBoxLayout(centralWidget);
    verticalLayout->setSpacing(6);
    verticalLayout->setContentsMargins(11, 11, 11, 11);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));

    verticalLayout_2 = new QVBoxLayout();
    verticalLayout_2->setSpacing(6);
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));

    // This spacer and its twin below the label both expand vertically, which keeps the bar or the
    // label midway in the space above the buttons.
    verticalSpacer = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout_2->addItem(verticalSpacer);

    // The bar and the label take turns in one place: MainWindow hides the bar at the start, and
    // swaps the two for the length of an extraction. The range stays QProgressBar's default of 0
    // to 100, which extractProgress() checks its values against.
    progressBar = new QProgressBar(centralWidget);
    progressBar->setObjectName(QStringLiteral("progressBar"));
    progressBar->setEnabled(true);
    progressBar->setStyleSheet(QString());
    progressBar->setValue(0);
    progressBar->setTextVisible(true);
    verticalLayout_2->addWidget(progressBar);

    backupNameLabel = new ElidingLabel(centralWidget);
    backupNameLabel->setObjectName(QStringLiteral("backupNameLabel"));
    // Set on the label itself, so a right-to-left application layout does not change its
    // direction.
    backupNameLabel->setLayoutDirection(Qt::LeftToRight);
    backupNameLabel->setAlignment(Qt::AlignCenter);
    verticalLayout_2->addWidget(backupNameLabel);

    verticalSpacer_2 = new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding);
    verticalLayout_2->addItem(verticalSpacer_2);

    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setSpacing(6);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));

    // One policy object serves both buttons; just the height-for-width flag is refreshed from each
    // button before use.
    QSizePolicy fixed(QSizePolicy::Fixed, QSizePolicy::Fixed);
    fixed.setHorizontalStretch(0);
    fixed.setVerticalStretch(0);

    openBackupButton = new QPushButton(centralWidget);
    openBackupButton->setObjectName(QStringLiteral("openBackupButton"));
    fixed.setHeightForWidth(openBackupButton->sizePolicy().hasHeightForWidth());
    openBackupButton->setSizePolicy(fixed);
    horizontalLayout->addWidget(openBackupButton);

    extractBackupButton = new QPushButton(centralWidget);
    extractBackupButton->setObjectName(QStringLiteral("extractBackupButton"));
    // Stays disabled until openBackupFile() accepts a readable file, since extractTo() names its
    // folder after the chosen backup. A successful extraction disables it again.
    extractBackupButton->setEnabled(false);
    fixed.setHeightForWidth(extractBackupButton->sizePolicy().hasHeightForWidth());
    extractBackupButton->setSizePolicy(fixed);
    horizontalLayout->addWidget(extractBackupButton);

    verticalLayout_2->addLayout(horizontalLayout);
    verticalLayout->addLayout(verticalLayout_2);
    window->setCentralWidget(centralWidget);

    menuBar = new QMenuBar(window);
    menuBar->setObjectName(QStringLiteral("menuBar"));
    menuBar->setGeometry(QRect(0, 0, 320, 22));
    menu_File = new QMenu(menuBar);
    menu_File->setObjectName(QStringLiteral("menu_File"));
    window->setMenuBar(menuBar);

    menuBar->addAction(menu_File->menuAction());
    menu_File->addAction(actionOpenBackup);
    menu_File->addSeparator();
    menu_File->addAction(actionE_xit);

    // Must follow the creation of the actions, label, buttons and menu, as it uses their pointers
    // without checking them.
    retranslateUi(window);

    // By signature, as a compiled form would connect them.
    QObject::connect(actionE_xit, SIGNAL(triggered()), window, SLOT(close()));
    // The slot names are looked up at run time: after renaming openBackup() or extractTo(), this
    // would still compile, but the connection would fail with just a warning.
    QObject::connect(actionOpenBackup, SIGNAL(triggered()), window, SLOT(openBackup()));
    QObject::connect(openBackupButton, SIGNAL(clicked()), window, SLOT(openBackup()));
    QObject::connect(extractBackupButton, SIGNAL(clicked()), window, SLOT(extractTo()));
}

// Holds the texts apart from the construction, so they can be set again without rebuilding the
// widgets. A later call also puts the opening prompt back in backupNameLabel, over a backup's name
// or a result shown there.
void MainWindowForm::retranslateUi(MainWindow *window)
{
    window->setWindowTitle(QCoreApplication::translate("MainWindow", "Diradad EVIZAD"));
    actionOpenBackup->setText(QCoreApplication::translate("MainWindow", "&Open backup"));
    actionOpenBackup->setShortcut(
        QKeySequence(QCoreApplication::translate("MainWindow", "Alt+O"), QKeySequence::NativeText));
    actionE_xit->setText(QCoreApplication::translate("MainWindow", "E&xit"));
    actionE_xit->setShortcut(
        QKeySequence(QCoreApplication::translate("MainWindow", "Alt+F4"), QKeySequence::NativeText));
    // The setText() with one argument names no path, so in a narrow window the whole prompt may be
    // shortened.
    backupNameLabel->setText(QCoreApplication::translate("MainWindow", "Please open a backup."));
    openBackupButton->setText(QCoreApplication::translate("MainWindow", "&Open backup..."));
    extractBackupButton->setText(QCoreApplication::translate("MainWindow", "&Extract to..."));
    menu_File->setTitle(QCoreApplication::translate("MainWindow", "&File"));
}
