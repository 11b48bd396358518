#include "loja.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "auth_client.h"
#include "catalogo.h"
#include "config.h"
#include "http_cliente.h"
#include "plataforma/caminho.h"
#include "plataforma/leitura.h"
#include "plataforma/plataforma.h"
#include "registro_log.h"
#include "relogio.h"

namespace zavudiv::loja {

namespace {

constexpr const char* LOGGER = "zavudiv";
// No store or news document comes near this; a site that keeps sending is
// cut off instead of filling the memory.
constexpr std::size_t MAXIMO_DO_DOCUMENTO = 8u * 1024u * 1024u;

struct Memoria {
  double quando = 0;
  Json lista;
};

// Guards the two memories (only to read or replace them) and each
// read-modify-write of "recentes.json" and "lidas.json", so that two marks
// made at the same time never lose one another.
std::mutex _trava;
std::optional<Memoria> _memoria;
std::optional<Memoria> _memoria_nov;

// A download of a document under way, which callers that find the memory
// stale at the same moment wait for instead of starting their own. Each
// belongs to a generation: forgetting the memory starts a new one, and a
// download of an older generation no longer fills the memory.
struct Busca {
  std::shared_future<Json> lista;
  unsigned long geracao = 0;
};
std::optional<Busca> _busca;
std::optional<Busca> _busca_nov;
unsigned long _geracao = 0;
unsigned long _geracao_nov = 0;

std::atomic<double> limite_de_teste{0};

std::mutex trava_urls;
std::optional<std::string> url_loja;
std::optional<std::string> url_novidades;

std::string ler_url(const char* variavel, const char* arquivo) {
  return plataforma::variavel(variavel).value_or(std::string(config::PAINEL) + arquivo);
}

// The number a recents value stands for: a JSON number, or a text that is a
// whole decimal number (surrounding blanks allowed). nullopt otherwise.
std::optional<double> numero(const Json& valor) {
  if (valor.is_number()) return valor.get<double>();
  if (!valor.is_string()) return std::nullopt;
  const std::string& texto = valor.get_ref<const std::string&>();
  const char* inicio = texto.c_str();
  char* fim = nullptr;
  const double n = std::strtod(inicio, &fim);
  if (fim == inicio || !std::isfinite(n)) return std::nullopt;
  while (*fim != '\0' && std::isspace(static_cast<unsigned char>(*fim))) ++fim;
  if (*fim != '\0' || fim != inicio + texto.size()) return std::nullopt;
  return n;
}

bool texto_nao_vazio(const Json& objeto, const char* chave) {
  auto it = objeto.find(chave);
  return it != objeto.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

std::string texto_de(const Json& objeto, const char* chave) {
  auto it = objeto.find(chave);
  if (it == objeto.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// The objects of `lista` whose `chave` is a non-empty text, in order. A
// "tela" that is not text is dropped from its item: the page only knows how
// to show an address.
Json filtrar(const Json& lista, const char* chave) {
  Json saida = Json::array();
  if (!lista.is_array()) return saida;
  for (const auto& item : lista) {
    if (!item.is_object() || !texto_nao_vazio(item, chave)) continue;
    Json copia = item;
    if (auto it = copia.find("tela"); it != copia.end() && !it->is_string()) copia.erase(it);
    saida.push_back(std::move(copia));
  }
  return saida;
}

// GETs a document of the panel site and returns the array under `chave`
// (empty when the key is absent). Throws on any failure.
Json baixar_lista(const std::string& url, const char* chave) {
  http_cliente::Pedido pedido;
  pedido.url = url;
  pedido.cabecalhos = {CABECALHO_CACHE, CABECALHO_AGENTE};
  pedido.limite_de_conexao = TIMEOUT;
  pedido.limite_sem_progresso = TIMEOUT;
  pedido.seguir_redirecionamentos = true;  // nothing secret travels with these
  pedido.maximo_do_corpo = MAXIMO_DO_DOCUMENTO;
  // The whole request, not only each wait: a site that sends a byte now and
  // then would otherwise hold the caller (and the page) for as long as it
  // likes.
  const double segundos = limite_de_teste.load() > 0 ? limite_de_teste.load() : static_cast<double>(TIMEOUT);
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
  pedido.cancelar = [prazo] { return std::chrono::steady_clock::now() >= prazo; };
  const http_cliente::Resposta resposta = http_cliente::executar(pedido);
  if (resposta.status < 200 || resposta.status > 299) {
    throw std::runtime_error("status " + std::to_string(resposta.status));
  }
  const Json documento = http_cliente::ler_json(resposta.corpo);
  if (documento.is_discarded()) throw std::runtime_error("documento que nao e JSON");
  if (!documento.is_object()) throw std::runtime_error("documento que nao e um objeto");
  auto it = documento.find(chave);
  if (it == documento.end()) return Json::array();
  if (!it->is_array()) throw std::runtime_error(std::string("\"") + chave + "\" que nao e uma lista");
  return *it;
}

// The bytes of one of the module's small files. Throws when it is missing,
// unreadable, or far larger than any list the program writes.
std::string ler_pequeno(const fs::path& caminho, std::size_t maximo) {
  std::error_code erro;
  const auto tamanho = fs::file_size(caminho, erro);
  if (erro) throw fs::filesystem_error("file_size", caminho, erro);
  if (tamanho > maximo) throw std::runtime_error("arquivo grande demais");
  std::string texto;
  if (!plataforma::ler_arquivo(caminho, texto)) throw std::runtime_error("leitura falhou");
  return texto;
}

// Replaces a small file of the module; the old one stays whole on failure,
// which is ignored (the copy on disk is only a fallback).
void gravar_copia(const fs::path& caminho, const Json& dados, bool so_ascii) {
  try {
    plataforma::gravar_arquivo_atomico(caminho, dados.dump(2, ' ', so_ascii, Json::error_handler_t::replace));
  } catch (const std::exception& e) {
    registro_log::aviso(LOGGER, registro_log::fmt("nao consegui gravar %s: %s", plataforma::texto_do_caminho(caminho.filename()).c_str(), e.what()));
  }
}

// The array stored in a copy on disk, filtered again (it may have been
// edited or damaged); empty when it cannot be read.
Json copia_em_disco(const fs::path& caminho, const char* chave) {
  try {
    const std::string texto = ler_pequeno(caminho, MAXIMO_DO_DOCUMENTO);
    return filtrar(http_cliente::ler_json(texto), chave);
  } catch (const std::exception&) {
    return Json::array();
  }
}

// --- RFC 3986 reference resolution ---

struct Partes {
  std::optional<std::string> esquema, autoridade, consulta, fragmento;
  std::string caminho;
};

// Splits as the regular expression of RFC 3986 appendix B does.
Partes separar(std::string_view u) {
  Partes p;
  const auto fim_esquema = u.find_first_of(":/?#");
  if (fim_esquema != std::string_view::npos && fim_esquema > 0 && u[fim_esquema] == ':') {
    p.esquema = std::string(u.substr(0, fim_esquema));
    u.remove_prefix(fim_esquema + 1);
  }
  if (u.substr(0, 2) == "//") {
    u.remove_prefix(2);
    const auto fim = u.find_first_of("/?#");
    p.autoridade = std::string(u.substr(0, fim));
    u.remove_prefix(fim == std::string_view::npos ? u.size() : fim);
  }
  const auto fim_caminho = u.find_first_of("?#");
  p.caminho = std::string(u.substr(0, fim_caminho));
  u.remove_prefix(fim_caminho == std::string_view::npos ? u.size() : fim_caminho);
  if (!u.empty() && u[0] == '?') {
    const auto fim = u.find('#');
    p.consulta = std::string(u.substr(1, fim == std::string_view::npos ? std::string_view::npos : fim - 1));
    u.remove_prefix(fim == std::string_view::npos ? u.size() : fim);
  }
  if (!u.empty() && u[0] == '#') p.fragmento = std::string(u.substr(1));
  return p;
}

std::string minusculas(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// No spaces or control characters anywhere: what the opener gets is one
// address and nothing a program could take for more.
bool endereco_sem_brechas(std::string_view u) {
  for (const unsigned char c : u) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// The host of an authority: without the user part and the port.
std::string host_de(std::string_view autoridade) {
  if (const auto arroba = autoridade.rfind('@'); arroba != std::string_view::npos) autoridade.remove_prefix(arroba + 1);
  if (!autoridade.empty() && autoridade.front() == '[') {
    const auto fim = autoridade.find(']');
    return fim == std::string_view::npos ? "" : std::string(autoridade.substr(1, fim - 1));
  }
  return std::string(autoridade.substr(0, autoridade.find(':')));
}

std::string juntar(const Partes& p) {
  std::string s;
  if (p.esquema) s += *p.esquema + ":";
  if (p.autoridade) s += "//" + *p.autoridade;
  s += p.caminho;
  if (p.consulta) s += "?" + *p.consulta;
  if (p.fragmento) s += "#" + *p.fragmento;
  return s;
}

// Section 5.2.4.
std::string remover_pontos(std::string entrada) {
  std::string saida;
  auto tirar_ultimo = [&saida] {
    const auto barra = saida.rfind('/');
    saida.erase(barra == std::string::npos ? 0 : barra);
  };
  while (!entrada.empty()) {
    if (entrada.rfind("../", 0) == 0) {
      entrada.erase(0, 3);
    } else if (entrada.rfind("./", 0) == 0) {
      entrada.erase(0, 2);
    } else if (entrada.rfind("/./", 0) == 0) {
      entrada.replace(0, 3, "/");
    } else if (entrada == "/.") {
      entrada = "/";
    } else if (entrada.rfind("/../", 0) == 0) {
      entrada.replace(0, 4, "/");
      tirar_ultimo();
    } else if (entrada == "/..") {
      entrada = "/";
      tirar_ultimo();
    } else if (entrada == "." || entrada == "..") {
      entrada.clear();
    } else {
      const auto proxima = entrada.find('/', entrada[0] == '/' ? 1 : 0);
      saida += entrada.substr(0, proxima);
      entrada.erase(0, proxima == std::string::npos ? entrada.size() : proxima);
    }
  }
  return saida;
}

// --- Purchase links ---

std::string decodificar(std::string_view texto) { return http_cliente::decodificar_formulario(texto); }

// Form encoding: unreserved characters as they are, a space as "+", every
// other byte as "%XX".
std::string codificar(std::string_view texto) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string saida;
  for (unsigned char c : texto) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      saida += static_cast<char>(c);
    } else if (c == ' ') {
      saida += '+';
    } else {
      saida += '%';
      saida += HEX[c >> 4];
      saida += HEX[c & 0x0F];
    }
  }
  return saida;
}

using Pares = std::vector<std::pair<std::string, std::string>>;

// The query's pairs: a pair with an empty value or without "=" is dropped; a
// name that repeats keeps its first place and takes its last value.
Pares pares_da_consulta(std::string_view consulta) {
  Pares pares;
  std::size_t inicio = 0;
  while (inicio <= consulta.size()) {
    auto fim = consulta.find('&', inicio);
    if (fim == std::string_view::npos) fim = consulta.size();
    const std::string_view par = consulta.substr(inicio, fim - inicio);
    inicio = fim + 1;
    const auto igual = par.find('=');
    if (igual == std::string_view::npos || igual + 1 == par.size()) continue;
    std::string nome = decodificar(par.substr(0, igual));
    std::string valor = decodificar(par.substr(igual + 1));
    bool achou = false;
    for (auto& [n, v] : pares) {
      if (n == nome) {
        v = std::move(valor);
        achou = true;
        break;
      }
    }
    if (!achou) pares.emplace_back(std::move(nome), std::move(valor));
  }
  return pares;
}

std::string email_da_sessao() {
  try {
    const Json estado = auth_client::estado();
    return texto_de(estado, "email");
  } catch (const std::exception&) {
    return "";
  }
}

// The list of one document with its memory: from the memory while it is
// fresh; else from the download under way, when there is one; else from a
// download of this caller's own, which the callers that come meanwhile
// share. `obter` never throws (it falls back to the copy on disk).
Json com_memoria(std::optional<Memoria>& memoria, std::optional<Busca>& busca, const unsigned long& geracao,
                 const std::function<Json()>& obter) {
  const double agora = relogio::monotonico();
  std::promise<Json> promessa;
  unsigned long minha = 0;
  std::shared_future<Json> outra;
  {
    std::lock_guard<std::mutex> guarda(_trava);
    if (memoria && agora - memoria->quando < SEGUNDOS_EM_MEMORIA) return memoria->lista;
    if (busca && busca->geracao == geracao) {
      outra = busca->lista;
    } else {
      minha = geracao;
      busca = Busca{promessa.get_future().share(), minha};
    }
  }
  // Waited for without the lock.
  if (outra.valid()) return outra.get();
  Json lista;
  try {
    lista = obter();
  } catch (...) {
    lista = Json::array();
  }
  {
    std::lock_guard<std::mutex> guarda(_trava);
    // Kept whatever its source, so a site that is down is asked again only
    // after the same two minutes; unless the memory was forgotten meanwhile,
    // which asks for a fresh list.
    if (geracao == minha) memoria = Memoria{agora, lista};
    if (busca && busca->geracao == minha) busca.reset();
  }
  promessa.set_value(lista);
  return lista;
}

}  // namespace

const std::string& URL_LOJA() {
  std::lock_guard<std::mutex> guarda(trava_urls);
  if (!url_loja) url_loja = ler_url("ZAVUDIV_LOJA_URL", "/loja.json");
  return *url_loja;
}

const std::string& URL_NOVIDADES() {
  std::lock_guard<std::mutex> guarda(trava_urls);
  if (!url_novidades) url_novidades = ler_url("ZAVUDIV_NOVIDADES_URL", "/novidades.json");
  return *url_novidades;
}

void _reler_urls() {
  {
    std::lock_guard<std::mutex> guarda(trava_urls);
    url_loja = ler_url("ZAVUDIV_LOJA_URL", "/loja.json");
    url_novidades = ler_url("ZAVUDIV_NOVIDADES_URL", "/novidades.json");
  }
  std::lock_guard<std::mutex> guarda(_trava);
  _memoria.reset();
  _memoria_nov.reset();
  ++_geracao;
  ++_geracao_nov;
}

fs::path loja_path() { return config::dados_dir() / "loja.json"; }
fs::path novidades_path() { return config::dados_dir() / "novidades.json"; }
fs::path recentes_path() { return config::dados_dir() / "recentes.json"; }
fs::path lidas_path() { return config::dados_dir() / "lidas.json"; }

std::string _resolver(const std::string& base, const std::string& referencia) {
  const Partes r = separar(referencia);
  const Partes b = separar(base);
  Partes t;
  if (r.esquema) {
    t = r;
    t.caminho = remover_pontos(r.caminho);
  } else {
    if (r.autoridade) {
      t.autoridade = r.autoridade;
      t.caminho = remover_pontos(r.caminho);
      t.consulta = r.consulta;
    } else {
      if (r.caminho.empty()) {
        t.caminho = b.caminho;
        t.consulta = r.consulta ? r.consulta : b.consulta;
      } else {
        if (r.caminho[0] == '/') {
          t.caminho = remover_pontos(r.caminho);
        } else {
          // Section 5.2.3: merge with the base path.
          std::string fundido;
          if (b.autoridade && b.caminho.empty()) {
            fundido = "/" + r.caminho;
          } else {
            const auto barra = b.caminho.rfind('/');
            fundido = (barra == std::string::npos ? std::string() : b.caminho.substr(0, barra + 1)) + r.caminho;
          }
          t.caminho = remover_pontos(fundido);
        }
        t.consulta = r.consulta;
      }
      t.autoridade = b.autoridade;
    }
    t.esquema = b.esquema;
  }
  t.fragmento = r.fragmento;
  return juntar(t);
}

Json _baixar() {
  const std::string& url = URL_LOJA();
  Json lista = filtrar(baixar_lista(url, "zavudiv"), "id");
  for (auto& item : lista) {
    auto it = item.find("tela");
    if (it == item.end()) continue;
    const std::string tela = it->get<std::string>();
    if (!tela.empty() && tela.rfind("http", 0) != 0) *it = _resolver(url, tela);
  }
  gravar_copia(loja_path(), lista, /*so_ascii=*/false);
  return lista;
}

Json _todos() {
  return com_memoria(_memoria, _busca, _geracao, [] {
    try {
      return _baixar();
    } catch (const std::exception& e) {
      registro_log::aviso(LOGGER,
                          registro_log::fmt("lista da loja indisponivel (%s); usando a copia local", e.what()));
      return copia_em_disco(loja_path(), "id");
    }
  });
}

void esquecer() {
  std::lock_guard<std::mutex> guarda(_trava);
  _memoria.reset();
  // A download that began before (a purchase may have happened since) no
  // longer counts: the next caller starts a fresh one.
  ++_geracao;
}

void _definir_limite_para_testes(double segundos) { limite_de_teste.store(segundos); }

Json itens() {
  std::vector<std::string> da_conta;
  if (!email_da_sessao().empty()) {
    try {
      const auto apps = catalogo::carregar_apps();
      for (const auto& app : *apps) {
        if (app.is_object()) da_conta.push_back(texto_de(app, "id"));
      }
    } catch (const std::exception&) {
      // Without the library nothing counts as held: the whole store shows.
      da_conta.clear();
    }
  }
  Json saida = Json::array();
  for (const auto& item : _todos()) {
    const std::string id = texto_de(item, "id");
    bool tem = false;
    for (const auto& d : da_conta) tem = tem || d == id;
    if (!tem) saida.push_back(item);
  }
  return saida;
}

std::string link_compra(const std::string& app_id) {
  std::string link;
  for (const auto& item : _todos()) {
    if (texto_de(item, "id") == app_id && texto_nao_vazio(item, "link")) {
      link = texto_de(item, "link");
      break;
    }
  }
  if (link.empty()) return "";
  Partes partes = separar(link);
  // Only a web page: the store document comes from outside, and the opener
  // would as well start a file, a desktop entry or another program's scheme.
  const std::string esquema = minusculas(partes.esquema.value_or(""));
  auto recusar = [&app_id] {
    registro_log::aviso(LOGGER, registro_log::fmt("link de compra de %s recusado: nao e um endereco http ou https",
                                                  app_id.c_str()));
    return std::string();
  };
  if ((esquema != "http" && esquema != "https") || !partes.autoridade || host_de(*partes.autoridade).empty()) {
    return recusar();
  }
  Pares pares = pares_da_consulta(partes.consulta.value_or(""));
  // The e-mail travels only where the connection is encrypted.
  const std::string email = esquema == "https" ? email_da_sessao() : "";
  if (!email.empty()) {
    bool tem = false;
    for (const auto& par : pares) tem = tem || par.first == "email";
    if (!tem) pares.emplace_back("email", email);
  }
  std::string consulta;
  for (const auto& [nome, valor] : pares) {
    if (!consulta.empty()) consulta += '&';
    consulta += codificar(nome) + "=" + codificar(valor);
  }
  if (consulta.empty()) {
    partes.consulta.reset();
  } else {
    partes.consulta = consulta;
  }
  // The query was encoded again; a space or a control character left in the
  // host, the path or the fragment is no address.
  std::string endereco = juntar(partes);
  if (!endereco_sem_brechas(endereco)) return recusar();
  return endereco;
}

Json novidades() {
  return com_memoria(_memoria_nov, _busca_nov, _geracao_nov, [] {
    try {
      Json lista = filtrar(baixar_lista(URL_NOVIDADES(), "novidades"), "titulo");
      gravar_copia(novidades_path(), lista, /*so_ascii=*/false);
      return lista;
    } catch (const std::exception& e) {
      registro_log::aviso(LOGGER,
                          registro_log::fmt("novidades indisponiveis (%s); usando a copia local", e.what()));
      return copia_em_disco(novidades_path(), "titulo");
    }
  });
}

Json recentes() {
  Json lido;
  try {
    lido = http_cliente::ler_json(ler_pequeno(recentes_path(), MAXIMO_DO_DOCUMENTO));
  } catch (const std::exception&) {
    return Json::object();
  }
  if (!lido.is_object()) return Json::object();
  Json resultado = Json::object();
  for (auto it = lido.begin(); it != lido.end(); ++it) {
    auto n = numero(it.value());
    if (!n) return Json::object();
    resultado[it.key()] = *n;
  }
  return resultado;
}

void marcar_aberto(const std::string& app_id) {
  if (app_id.empty()) return;
  try {
    std::lock_guard<std::mutex> guarda(_trava);
    Json dados = recentes();
    dados[app_id] = relogio::agora();
    // Non-ASCII characters as \u escapes, as the file has always held them.
    plataforma::gravar_arquivo_atomico(recentes_path(), dados.dump(2, ' ', true, Json::error_handler_t::replace));
  } catch (const std::exception&) {
    // The recents are a convenience of the library screen: a file that cannot
    // be written stays as it was.
  }
}

Json lidas() {
  try {
    Json lido = http_cliente::ler_json(ler_pequeno(lidas_path(), MAXIMO_DO_DOCUMENTO));
    if (!lido.is_array()) return Json::array();
    // The program never writes more than the last MAXIMO_DE_LIDAS; a file
    // that holds more was made elsewhere, and only its end counts.
    if (lido.size() > MAXIMO_DE_LIDAS) {
      lido.erase(lido.begin(), lido.begin() + static_cast<std::ptrdiff_t>(lido.size() - MAXIMO_DE_LIDAS));
    }
    return lido;
  } catch (const std::exception&) {
  }
  return Json::array();
}

void marcar_lidas(const Json& ids) {
  try {
    std::lock_guard<std::mutex> guarda(_trava);
    std::vector<std::string> todas;
    // The ids already taken, looked up in constant time: a request may carry
    // a hundred thousand of them, and the lock is held meanwhile.
    std::unordered_set<std::string> vistas;
    auto juntar_id = [&todas, &vistas](const Json& id) {
      std::string texto;
      if (id.is_string()) {
        texto = id.get<std::string>();
      } else if (id.is_number()) {
        texto = id.dump();
      } else {
        return;  // not something an id can be
      }
      // A repeat keeps its first place.
      if (!vistas.insert(texto).second) return;
      todas.push_back(std::move(texto));
    };
    for (const auto& id : lidas()) juntar_id(id);
    if (ids.is_array()) {
      for (const auto& id : ids) juntar_id(id);
    }
    const std::size_t inicio = todas.size() > MAXIMO_DE_LIDAS ? todas.size() - MAXIMO_DE_LIDAS : 0;
    Json saida = Json::array();
    for (std::size_t i = inicio; i < todas.size(); ++i) saida.push_back(todas[i]);
    plataforma::gravar_arquivo_atomico(lidas_path(), saida.dump(2, ' ', false, Json::error_handler_t::replace));
  } catch (const std::exception&) {
    // A read mark that cannot be stored shows the item as unread again: no
    // harm done, and nothing to tell the user.
  }
}

}  // namespace zavudiv::loja
