#pragma once

#include <QProgressBar>

// A progress bar counted in steps: a total of 0 shows a busy indicator, and a progress that is
// negative, unchanged or beyond a non-zero total is ignored.
class StepProgressBar : public QProgressBar
{
    Q_OBJECT

public:
    explicit StepProgressBar(QWidget *parent = nullptr);

    int totalSteps() const { return maximum(); }
    int progress() const { return value(); }

public slots:
    void setTotalSteps(int totalSteps);
    void setProgress(int progress);
    void setProgress(int progress, int totalSteps);
};
