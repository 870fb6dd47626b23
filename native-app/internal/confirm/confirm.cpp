#include "confirm/confirm.h"

#include "confirm/internal.h"

namespace corvelle::confirm {

std::string buildMessage(const Request& request) {
  std::string message = "Um site esta solicitando sua assinatura digital.\n\n";
  if (!request.Origin.empty()) message.append("Site: ").append(request.Origin).append("\n");
  if (!request.DocumentHints.empty()) {
    message.append("Documentos:\n");
    for (const std::string& hint : request.DocumentHints)
      message.append("- ").append(hint).append("\n");
  } else if (!request.DocumentHint.empty()) {
    message.append("Documento: ").append(request.DocumentHint).append("\n");
  }
  if (!request.CertificateLabel.empty()) {
    message.append("Certificado: ").append(request.CertificateLabel).append("\n");
  }
  message.append("\nDeseja continuar?");
  return message;
}

}  // namespace corvelle::confirm
