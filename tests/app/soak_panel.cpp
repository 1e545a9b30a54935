// The panel as an unattended operator would run it, for the power-cut soak
// (scripts/soak): resumes an unfinished batch, or starts a new one, and runs
// until that batch is done. Killed at random moments by the script.
//   soak_panel TASK_KG PORTION_KG MINUTES
// Exit status 0 when a batch finished, 1 when the panel could not start one.
#include "boxanswerer.h"
#include "line.h"
#include "w250.h"

#include <QApplication>
#include <QPushButton>
#include <QTextBrowser>
#include <QTimer>

#include <cstdio>

int main(int argc, char *argv[])
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 4) {
        std::fprintf(stderr, "usage: soak_panel TASK_KG PORTION_KG MINUTES\n");
        return 2;
    }
    const QString task = QString::fromLocal8Bit(argv[1]);
    const QString portion = QString::fromLocal8Bit(argv[2]);
    const QString minutes = QString::fromLocal8Bit(argv[3]);

    // The operator: resume what is unfinished, acknowledge everything else.
    BoxAnswerer operatorHand(QStringLiteral("возобновить работу"));

    Line window;
    window.InitSystem();
    W250 *doser = window.controller()->doserDevice(0);
    if (!doser)
        return 1;
    auto *start = window.findChild<QPushButton *>(QStringLiteral("startButton"));
    auto *log = window.findChild<QTextBrowser *>(QStringLiteral("errorTextBrowser"));

    // Start (or continue) once the doser's parameters are read; press start again
    // after a pause (a doser error resets with the start).
    QTimer pacer;
    int finishedAt = -1;
    QObject::connect(&pacer, &QTimer::timeout, [&] {
        if (log->toPlainText().contains(QStringLiteral("ЗАДАНИЕ ЗАВЕРШЕНО"))) {
            if (finishedAt < 0)
                finishedAt = 0;
            else if (window.controller()->currentTask().isEmpty()) // the stop is written on the next pass
                app.exit(0);
            return;
        }
        if (!doser->isWeightDecimalsKnown() || !doser->isMaxCapacityKnown()
            || window.controller()->currentLineState() == WORK_STATE)
            return;
        if (window.controller()->currentLineState() == STOP_STATE) {
            window.W250ComponentChanged(1, QStringLiteral("мука"));
            window.EnterDoserTask(task, QStringLiteral("4"), QStringLiteral("1"));
            window.EnterDoseWeight(portion, QStringLiteral("5"), QStringLiteral("1"));
            window.TotalWorkTimeEntered(minutes);
        }
        start->click();
    });
    pacer.start(200);
    return app.exec();
}
