#include "delivery/mail/address_header.h"

#include "delivery/mail/header_encoding.h"

namespace ferrypost {
namespace {

// The form a parsed value takes where the line layout has put earlier values:
// the first that keeps its lines within the limit. The last form always does,
// its runs being encoded words and an address of bounded length.
std::string headerForm(const AddressValue& value, HeaderLineFit& fit, bool more) {
  const Mailbox& mailbox = *value.mailbox;
  if (needsNoEncoding(value.written) && fit.tryAdd(value.written, more)) return value.written;
  std::string address = mailbox.address.smtpForm();
  std::string form;
  if (mailbox.displayWords.empty()) {
    form = std::move(address);
  } else {
    const std::string bracketed = " <" + address + ">";
    if (needsNoEncoding(mailbox.displayName)) {
      form = mailbox.displayName + bracketed;
      if (fit.tryAdd(form, more)) return form;
    }
    form = encodeDisplayName(mailbox.displayWords) + bracketed;
  }
  fit.add(form);
  return form;
}

}  // namespace

AddressValue readAddress(std::string written) {
  auto mailbox = parseMailbox(written);
  if (mailbox && mailbox->address.smtpForm().size() > kMaxUnbrokenRun) {
    mailbox = Error{"address too long"};
  }
  return {std::move(written), std::move(mailbox)};
}

std::vector<std::string> addressHeaderValues(std::string_view name,
                                             const std::vector<AddressValue>& values) {
  std::vector<std::string> stored;
  stored.reserve(values.size());
  HeaderLineFit fit(name);
  for (size_t i = 0; i < values.size(); ++i) {
    const AddressValue& value = values[i];
    if (value.mailbox) {
      stored.push_back(headerForm(value, fit, i + 1 < values.size()));
    } else {
      // The delivery fails on it; stored encoded, it still cannot break the header.
      stored.push_back(encodeHeaderValue(value.written));
      fit.add(stored.back());
    }
  }
  return stored;
}

}  // namespace ferrypost
