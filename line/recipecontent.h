#pragma once

#include <QList>
#include <QString>

// One doser's row of a recipe file: its bus address, component and weights.
struct RecipeDoserRow
{
    int devId = 0;
    QString productName;
    double taskWeight = 0;
    double doseWeight = 0;
    int decimals = 0; // the doser's weight decimals the weights are written with
};

// What a recipe file holds besides its description: the line's batch time
// and a row per doser in the batch.
struct RecipeContent
{
    bool hasLineRow = false; // a recipe without it keeps the batch time the line has
    double totalWorkTime = 0;
    QList<RecipeDoserRow> dosers;
};

// The parameter tables of a recipe file (DoserRecipe, LineRecipe). Failures
// are logged with the statement's own prefix and answered false.
namespace RecipeContentStore {
// Replaces both tables in one transaction: a failure or a power cut half-way
// leaves the recipe as it was.
bool save(const QString &path, const RecipeContent &content);
// Reads what the file has; a table that cannot be read is left out.
RecipeContent load(const QString &path);
} // namespace RecipeContentStore
