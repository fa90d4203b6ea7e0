#pragma once
// Qt's rich-text HTML to the plain semantic HTML the site's description editor accepts: body only,
// no styles or images, spans turned into strong/em/u/s, links only to web and mail addresses.
#include <string>

namespace ldv::utils {

std::string qt_html_to_ck(const std::string& qt_html);

}  // namespace ldv::utils
