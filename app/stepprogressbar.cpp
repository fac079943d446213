/*
 * Passes progress to QProgressBar only as valid step counts.
 */
#include "stepprogressbar.h"

StepProgressBar::StepProgressBar(QWidget *parent)
    : QProgressBar(parent)
{
    setRange(0, 100);
    reset();
}

void StepProgressBar::setTotalSteps(int totalSteps)
{
    // A negative total becomes 0, QProgressBar's busy state.
    setRange(0, qMax(0, totalSteps));
}

void StepProgressBar::setProgress(int progress)
{
    if (progress < 0 || progress == value())
        return;
    if (maximum() != 0 && progress > maximum())
        return;
    setValue(progress);
}

void StepProgressBar::setProgress(int progress, int totalSteps)
{
    // The total changes before the value, so 150 of 200 on a bar of 100 shows 150 instead of being
    // dropped.
    if (totalSteps != maximum())
        setTotalSteps(totalSteps);
    setProgress(progress);
}
