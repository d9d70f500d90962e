#include "shell/CommandLine.h"

namespace CommandLine {

std::optional<Match> firstMatch(const QStringList& args, const std::vector<Row>& table) {
    for (const Row& row : table) {
        for (const QString& name : row.switches) {
            const qsizetype at = args.indexOf(name, 1);
            if (at < 0)
                continue;
            if (row.form == Form::presence)
                return Match{&row, QString()};
            // A switch that needs a value and stands last does not match; testing goes on.
            if (at + 1 < args.size())
                return Match{&row, args[at + 1]};
        }
    }
    return std::nullopt;
}

bool guardPasses(const QString& dataDirVariable) {
    return !dataDirVariable.isEmpty();
}

} // namespace CommandLine
