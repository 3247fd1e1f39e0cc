#include "policy/pam.h"

#include <cstdlib>
#include <cstring>

#include "engine/core/options.h"

int auth_pam_talker(int num_msg, const struct pam_message** /*msg*/,
                    struct pam_response** resp, void* appdata) {
  const auto* credentials = static_cast<const PAM_CREDENTIALS*>(appdata);
  if (num_msg <= 0 || credentials == nullptr)
    return PAM_CONV_ERR;
  // PAM frees the array and every response with free(): plain calloc and
  // strdup, and a failed allocation is the conversation's error rather
  // than the end of the process.
  auto* replies = static_cast<struct pam_response*>(
      calloc(static_cast<size_t>(num_msg), sizeof(struct pam_response)));
  if (replies == nullptr)
    return PAM_BUF_ERR;
  for (int k = 0; k < num_msg; k++) {
    replies[k].resp = strdup(credentials->password);
    replies[k].resp_retcode = 0;
    if (replies[k].resp == nullptr) {
      for (int j = 0; j < k; j++)
        free(replies[j].resp);
      free(replies);
      return PAM_BUF_ERR;
    }
  }
  *resp = replies;
  return PAM_SUCCESS;
}

int auth_pam(const char* user, const char* password) {
  PAM_CREDENTIALS credentials = {user, password};
  struct pam_conv conversation = {auth_pam_talker, &credentials};
  pam_handle_t* handle = nullptr;
  int result = pam_start(pamfile, user, &conversation, &handle);
  if (result == PAM_SUCCESS)
    result = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
  if (result == PAM_SUCCESS)
    result = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
  if (handle != nullptr)
    pam_end(handle, 0);
  return result;
}
