// The gateway's settings from its command line and the JSON file it names.
#pragma once

#include <QCommandLineParser>
#include <QString>

#include "gateway.h"

namespace smppgw {

// The switches smppgw takes.
void AddOptions(QCommandLineParser& parser);
// Fills `config` from what `parser` has read (and the --config file);
// false, with `error` for the user, when something is missing or wrong.
bool ReadSettings(const QCommandLineParser& parser, TGatewayConfig& config,
                  QString& error);

}  // namespace smppgw
