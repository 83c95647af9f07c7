// A loopback HTTP endpoint that answers every GET with the gateway's
// metrics in the Prometheus text format.
#pragma once

#include <QTcpServer>
#include <functional>
#include <string>

namespace smppgw {

class TMetricsServer {
 public:
  explicit TMetricsServer(std::function<std::string()> text);
  // False, with `error`, when the address cannot be listened on.
  bool Listen(const std::string& host, int port, std::string& error);

 private:
  void Serve(QTcpSocket* s);
  std::function<std::string()> text_;
  QTcpServer server_;
};

}  // namespace smppgw
