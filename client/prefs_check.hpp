// Checks, before a started sidecar runs any job, that its preferences file holds the key each job's
// provider needs: the sidecar itself would only end the job in "... API key not configured".
#pragma once

#include <string>
#include <vector>

#include "client/job_params.hpp"
#include "sidecar/base/error.hpp"

namespace orvane::client {

// `path` empty: the sidecar's default file. The error names the file used and what is wrong with it:
// missing, not JSON (with the line and column), or without the member to add.
sidecar::Result<void> CheckPreferences(const std::string& path, const std::vector<JobRequest>& jobs);

}  // namespace orvane::client
