/*
 * Runs feature extraction for one message: analyse_message parses the raw bytes and renders the
 * body, then extract does the rest. extract normalises the display name, subject, visible and
 * hidden texts, collects URLs and attachments, builds the feature vector, and fills the summary
 * fields of the result. The sender's registrable label is computed before the body texts are
 * normalised, because marked normalisation takes it. Tag texts from the name and subject join the
 * hidden text. The message and its rendering are moved into the result only after every step that
 * reads them.
 */
#include "features/message_features.h"

#include "core/text.h"
#include "features/data.h"
#include "features/domain.h"

namespace features {
namespace {

using normalize::NormalizeMode;
using normalize::normalize_text;

// Hidden segments and tag texts become paragraphs of one text; the blank line
// survives normalisation as one line feed, so entries never run together.
std::string assemble_hidden(const render::Rendered& rendered, std::string_view name_subject_tags) {
  // parts holds views; body_tags lives until joined is built, so its view stays valid.
  std::vector<std::string_view> parts(rendered.segments.begin(), rendered.segments.end());
  const std::string body_tags = rendered.visible_tag_text + rendered.segments_tag_text;
  if (!body_tags.empty()) parts.push_back(body_tags);
  if (!name_subject_tags.empty()) parts.push_back(name_subject_tags);
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Segments "a" and "b" with no tag text join as "a\n\nb".
    if (i > 0) joined += "\n\n";
    joined += parts[i];
  }
  return joined;
}

HeaderSummary summarise_headers(const mail::ParsedMessage& m, const normalize::NormalizedText& from_name,
                                const normalize::NormalizedText& subject) {
  // Only the header fields are taken; the next two lines replace the raw display name and subject
  // with their normalised texts.
  HeaderSummary h = m;  // the header part of the message
  h.from_name = from_name.text;
  h.subject = subject.text;
  return h;
}

}  // namespace

bool authentication_failed(const HeaderSummary& h) {
  using mail::AuthResult;
  // A soft fail counts only for SPF; DKIM and DMARC count only on a plain fail.
  return h.spf == AuthResult::fail || h.spf == AuthResult::softfail || h.dkim == AuthResult::fail ||
         h.dmarc == AuthResult::fail;
}

MessageFeatures extract(mail::ParsedMessage message, render::Rendered rendered, const SenderHistory& history) {
  const data::FeatureData& data = data::get();
  MessageFeatures f;
  f.from_name_norm = normalize_text(message.from_name, NormalizeMode::Plain, "");
  f.subject_norm = normalize_text(message.subject, NormalizeMode::Plain, "");
  // The two tag texts are joined with no separator, then become one hidden part.
  const std::string name_subject_tags = f.from_name_norm.tag_text + f.subject_norm.tag_text;
  const std::string sender_label = registrable_label_of(message.from_domain, data);
  f.visible_norm = normalize_text(rendered.visible_text, NormalizeMode::Marked, sender_label);
  f.hidden_norm = normalize_text(assemble_hidden(rendered, name_subject_tags), NormalizeMode::Marked, sender_label);
  // Invisible characters from the rendering and from all four normalisations are added into one
  // count.
  f.zero_width_count = rendered.invisible_count + f.from_name_norm.invisible_count + f.subject_norm.invisible_count +
                       f.visible_norm.invisible_count + f.hidden_norm.invisible_count;

  // URLs come from the rendered links and from the URL text of both normalised body texts.
  auto extracted = url::extract_urls(rendered.links, f.visible_norm.url_text, f.hidden_norm.url_text,
                                     message.from_domain, data);
  f.urls = std::move(extracted.urls);
  f.mailto_count = extracted.mailto_count;
  f.attachments.reserve(message.attachments.size());
  for (const auto& a : message.attachments) f.attachments.push_back(attachments::analyse_attachment(a, data));

  // The input refers to fields of f and to message, so the vector is built before message is moved
  // below.
  f.features = vector::build(
      vector::VectorInput{
          .urls = f.urls,
          .attachments = f.attachments,
          .zero_width_count = f.zero_width_count,
          .mailto_count = f.mailto_count,
          .image_count = rendered.image_count,
          .message = message,
          .visible = f.visible_norm,
          .hidden = f.hidden_norm,
          .from_name = f.from_name_norm,
          .history = history,
          .has_form = rendered.has_form,
          .has_script = rendered.has_script,
      },
      data);

  f.contract_version = contract_version();
  f.headers = summarise_headers(message, f.from_name_norm, f.subject_norm);
  f.visible_text = f.visible_norm.text;
  f.hidden_text = f.hidden_norm.text;
  f.html = HtmlStats{rendered.has_form, rendered.has_script, rendered.image_count};
  f.feature_names.assign(FEATURE_NAMES.begin(), FEATURE_NAMES.end());
  // These moves come last; nothing after them reads message or rendered.
  f.message = std::move(message);
  f.rendered = std::move(rendered);
  return f;
}

MessageFeatures analyse_message(std::string_view raw, const SenderHistory& history) {
  mail::ParsedMessage message = mail::parse_message(raw);
  render::Rendered rendered;
  switch (message.body.kind) {
    case mail::MessageBody::Kind::Html:
      rendered = render::render_html(message.body.text);
      break;
    case mail::MessageBody::Kind::Text:
      rendered = render::render_text(message.body.text);
      break;
    // With no body, rendered stays default-constructed, and extraction still runs on the headers
    // and attachments.
    case mail::MessageBody::Kind::None:
      break;
  }
  return extract(std::move(message), std::move(rendered), history);
}

}  // namespace features
