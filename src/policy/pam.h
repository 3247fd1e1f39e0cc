// The check of a user name and password against the system's PAM stack,
// under the service name of option -x (pamfile).
#pragma once

#include <security/pam_appl.h>

// 0 when PAM accepts the user with this password and the account is usable;
// otherwise the PAM code of the first step that failed. Takes no lock and
// logs nothing: every call has its own PAM handle.
int auth_pam(const char* user, const char* password);

// The conversation given to PAM: every message, whatever its style, is
// answered with a copy of the password. appdata points to the
// PAM_CREDENTIALS of the call.
int auth_pam_talker(int num_msg, const struct pam_message** msg, struct pam_response** resp,
                    void* appdata);

// What auth_pam hands to its conversation.
struct PAM_CREDENTIALS {
  const char* user;
  const char* password;
};
