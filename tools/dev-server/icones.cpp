// The demo apps' icons ("/icones/<id>.svg"): a rounded square in one of the
// product's colours with the app's initial, small enough to draw at any size.
// The library entries of the demo apps name them by full address.
#include "dev_server.h"

namespace zavudiv::dev_server {

namespace {

struct Icone {
  const char* id;
  const char* cor;
  const char* letra;
};

// White on each of these colours reads at more than 4.5:1.
constexpr Icone ICONES[] = {
    {"cronometro", "#3b5bdb", "C"}, {"painel", "#1e7a46", "P"}, {"notas", "#8a5a00", "N"},
    {"anotador", "#b3261e", "A"},   {"agenda", "#5d6577", "A"},     {"reelora", "#7a4fb5", "R"},
};

}  // namespace

std::optional<std::string> icone_svg(const std::string& app_id) {
  for (const Icone& i : ICONES) {
    if (app_id != i.id) continue;
    return std::string("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"96\" height=\"96\" viewBox=\"0 0 96 96\">") +
           "<rect width=\"96\" height=\"96\" rx=\"22\" fill=\"" + i.cor + "\"/>" +
           "<text x=\"48\" y=\"64\" font-family=\"sans-serif\" font-size=\"48\" font-weight=\"700\" " +
           "text-anchor=\"middle\" fill=\"#ffffff\">" + i.letra + "</text></svg>";
  }
  return std::nullopt;
}

std::string endereco_do_icone(const Estado& estado, const std::string& app_id) {
  return estado.url_base + "/icones/" + app_id + ".svg";
}

void registrar_icones(httplib::Server& servidor) {
  servidor.Get(R"(/icones/([a-z0-9-]+)\.svg)", [](const httplib::Request& q, httplib::Response& r) {
    if (auto svg = icone_svg(q.matches[1])) {
      r.set_header("Cache-Control", "max-age=3600");
      return r.set_content(*svg, "image/svg+xml");
    }
    r.status = 404;
  });
}

}  // namespace zavudiv::dev_server
