// The host's diagnostic mode, `corvelle-host --diagnose`, which no browser
// passes: what the host finds on this computer, one line a finding in
// Portuguese, each starting with its weight ("ok:", "info:", "aviso:",
// "erro:"). "erro" is kept for what keeps every signature from being made,
// and corvelle-install --check fails on it.
#pragma once

#include <chrono>
#include <string>

#include "certfit.h"
#include "confirm/check.h"
#include "signer/diagnosis.h"

namespace corvelle::app {

// The lines for what the key store and the dialog check found; validity is
// weighed against now. testSigner: the in-memory test certificate stands in
// for the user's keys and signs without a dialog. answer: what the answer to
// CERT leaves out to fit in a frame.
std::string diagnosisText(const signer::KeyStoreReport& keys, const confirm::DialogCheck& dialog,
                          bool testSigner, std::chrono::sys_seconds now, const leftOut& answer = {});

}  // namespace corvelle::app
