#include "lancador.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "auth_client.h"
#include "catalogo.h"
#include "config.h"
#include "config_protecao.h"
#include "janelas.h"
#include "plataforma/caminho.h"
#include "plataforma/leitura.h"
#include "plataforma/plataforma.h"
#include "plataforma/rede.h"
#include "plataforma/texto.h"
#include "registro_log.h"
#include "servidor_http/servidor_local.h"

namespace zavudiv::lancador {

namespace {

using registro_log::fmt;

// One web app being served: the server, its port, and the end of its serving
// loop.
struct ServidorWeb {
  std::shared_ptr<httplib::Server> servidor;
  int porta = 0;
  std::shared_future<void> fim;
};

// The lock of the module. It guards both tables and the set of apps whose
// process is being started; `_mudou` tells waiters that set changed.
std::mutex _trava;
std::condition_variable _mudou;
// Tables keep the order in which their entries were first made.
std::vector<std::pair<std::string, ServidorWeb>> _servidores;
std::vector<std::pair<std::string, plataforma::Processo>> _abertos;
// Apps between the check for a running process and the record of the new
// one. A second open of the same app waits here instead of starting a second
// process that no table would know about.
std::set<std::string> _iniciando;
// Apps found running from their folder that this run did not start, with
// the ids found; and when their folders were last looked at.
std::map<std::string, std::vector<long>> _de_antes;
std::optional<std::chrono::steady_clock::time_point> _varrido_em;

template <typename Tabela>
auto achar(Tabela& tabela, const std::string& app_id) {
  return std::find_if(tabela.begin(), tabela.end(), [&](const auto& par) { return par.first == app_id; });
}

// The mark of an app whose process is being started; released on every way
// out of the start.
class Marca {
 public:
  explicit Marca(std::string app_id) : app_id_(std::move(app_id)) {}
  ~Marca() {
    if (!ativa_) return;
    {
      std::lock_guard<std::mutex> guarda(_trava);
      soltar_com_trava();
    }
    _mudou.notify_all();
  }
  Marca(const Marca&) = delete;
  Marca& operator=(const Marca&) = delete;
  // Both with _trava held.
  void ativar_com_trava() {
    _iniciando.insert(app_id_);
    ativa_ = true;
  }
  void soltar_com_trava() {
    if (ativa_) _iniciando.erase(app_id_);
    ativa_ = false;
  }

 private:
  std::string app_id_;
  bool ativa_ = false;
};

std::string texto_de(const Json& app, const char* chave) {
  if (!app.is_object()) return "";
  auto it = app.find(chave);
  if (it == app.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string nome_ou(const Json& app, const char* padrao) {
  if (app.is_object()) {
    auto it = app.find("nome");
    if (it != app.end() && it->is_string()) return it->get<std::string>();
  }
  return padrao;
}

std::string minusculas(std::string texto) {
  std::transform(texto.begin(), texto.end(), texto.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return texto;
}

std::string escapar_html(const std::string& texto) {
  std::string saida;
  saida.reserve(texto.size());
  for (char c : texto) {
    switch (c) {
      case '&': saida += "&amp;"; break;
      case '<': saida += "&lt;"; break;
      case '>': saida += "&gt;"; break;
      case '"': saida += "&quot;"; break;
      case '\'': saida += "&#x27;"; break;
      default: saida += c;
    }
  }
  return saida;
}

// The text with every byte that is not part of well-formed UTF-8 left out.
std::string so_utf8(const std::string& bytes) {
  std::string saida;
  saida.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t inicio = i;
    if (plataforma::proximo_caractere(bytes, i) >= 0) saida.append(bytes, inicio, i - inicio);
  }
  return saida;
}

// Letters, digits, "_", "-", "." and "/": what a panel path is made of.
bool de_caminho(std::int32_t c) {
  if (c == '_' || c == '-' || c == '.' || c == '/') return true;
  return plataforma::letra_ou_numero(c);
}

// The panel path in a page: "/" right after PAINEL, and the longest run of
// path characters after it. Only the first place where PAINEL is directly
// followed by "/" counts.
std::optional<std::string> caminho_do_painel(const std::string& texto) {
  const std::string painel = config::PAINEL;
  for (std::size_t pos = texto.find(painel); pos != std::string::npos; pos = texto.find(painel, pos + 1)) {
    const std::size_t barra = pos + painel.size();
    if (barra >= texto.size() || texto[barra] != '/') continue;
    std::size_t i = barra + 1;
    std::size_t fim = i;
    while (i < texto.size()) {
      const std::int32_t c = plataforma::proximo_caractere(texto, i);
      if (c < 0 || !de_caminho(c)) break;
      fim = i;
    }
    return texto.substr(barra, fim - barra);
  }
  return std::nullopt;
}

// Percent-encodes a decoded request path for a Location header.
std::string codificar_caminho(const std::string& caminho) {
  static const char* hex = "0123456789ABCDEF";
  std::string saida;
  for (unsigned char c : caminho) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      saida += static_cast<char>(c);
    } else {
      saida += '%';
      saida += hex[c >> 4];
      saida += hex[c & 15];
    }
  }
  return saida;
}

// A task queue that gives each connection a thread of its own. Each task keeps
// its server alive, so a released server can end its loop at once while a
// request that was already being answered finishes safely.
class FilaPorPedido : public httplib::TaskQueue {
 public:
  explicit FilaPorPedido(std::weak_ptr<httplib::Server> servidor) : servidor_(std::move(servidor)) {}
  void enqueue(std::function<void()> fn) override {
    auto vivo = servidor_.lock();
    try {
      std::thread([vivo, fn] { fn(); }).detach();
    } catch (const std::system_error&) {
      // No thread could be made (the user's task limit): the connection is
      // answered here, holding up accepting for a while, instead of ending
      // the program.
      fn();
    }
  }
  void shutdown() override {}

 private:
  std::weak_ptr<httplib::Server> servidor_;
};

// Creates, binds and starts the server of one web app. Called with _trava
// held: binding is immediate, and holding the lock keeps one app from ever
// getting two servers.
ServidorWeb criar_servidor(const fs::path& pasta, int porta) {
  // Only processes of this user get an answer, each without the 40 ms wait.
  auto servidor = std::make_shared<servidor_http::ServidorLocal>();
  std::weak_ptr<httplib::Server> fraco = servidor;
  servidor->new_task_queue = [fraco] { return new FilaPorPedido(fraco); };
  // A port that another program listens on must fail to bind, not be shared.
  servidor->set_socket_options(plataforma::opcoes_de_escuta);
  // Headers and body go out in separate writes; without this, small pages
  // wait on the peer's delayed acknowledgement (about 40 ms each).
  servidor->set_tcp_nodelay(true);
  servidor->Get(".*", Silencioso(pasta));
  if (!servidor->bind_to_port("127.0.0.1", porta)) {
    const int erro = plataforma::erro_ao_ocupar_porta(porta);
    if (plataforma::endereco_em_uso(erro)) throw ZavudivError(fmt(MSG_PORTA_OCUPADA, porta));
    throw ZavudivError(MSG_NAO_ABRIU);
  }
  auto fim = std::make_shared<std::promise<void>>();
  ServidorWeb registro{servidor, porta, fim->get_future().share()};
  try {
    std::thread([servidor, fim] {
      servidor->listen_after_bind();
      fim->set_value();
    }).detach();
  } catch (const std::system_error&) {
    throw ZavudivError(MSG_NAO_ABRIU);
  }
  return registro;
}

// Stops a server that is no longer in the table. Its loop may not have begun
// when the first stop comes (a stop before that is lost), hence the repeats.
void parar_servidor(const ServidorWeb& web) {
  try {
    const auto limite = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
      web.servidor->stop();
    } while (web.fim.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
             std::chrono::steady_clock::now() < limite);
  } catch (...) {
    // The entry is gone already; a server that will not stop ends with the program.
  }
}

std::string url_local(int porta, const std::string& resto = "") {
  return "http://127.0.0.1:" + std::to_string(porta) + "/" + resto;
}

}  // namespace

// ---- Web apps ----

std::optional<int> _porta(const Json& app) {
  if (!app.is_object()) return std::nullopt;
  auto it = app.find("porta");
  if (it == app.end()) return std::nullopt;
  long long valor = 0;
  if (it->is_number_integer()) {
    valor = it->get<long long>();
  } else if (it->is_number_float()) {
    const double d = it->get<double>();
    if (d != static_cast<double>(static_cast<long long>(d))) return std::nullopt;
    valor = static_cast<long long>(d);
  } else if (it->is_string()) {
    std::string t = it->get<std::string>();
    const auto primeiro = t.find_first_not_of(" \t\r\n");
    if (primeiro == std::string::npos) return std::nullopt;
    t = t.substr(primeiro, t.find_last_not_of(" \t\r\n") - primeiro + 1);
    if (t.empty() || t.size() > 6 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    valor = std::stoll(t);
  } else {
    return std::nullopt;
  }
  if (valor < 1 || valor > 65535) return std::nullopt;
  return static_cast<int>(valor);
}

Json _abrir_web(const Json& app, const fs::path& pagina) {
  const auto porta = _porta(app);
  if (!porta) throw ZavudivError(MSG_SEM_PORTA);
  const std::string app_id = texto_de(app, "id");
  const fs::path pasta = pagina.parent_path();
  const std::string nome_da_pagina = pagina.filename().string();

  bool ja_aberto = true;
  int porta_servida = *porta;
  {
    std::lock_guard<std::mutex> guarda(_trava);
    auto it = achar(_servidores, app_id);
    if (it == _servidores.end()) {
      _servidores.emplace_back(app_id, criar_servidor(pasta, *porta));
      ja_aberto = false;
    } else {
      porta_servida = it->second.porta;
    }
  }

  const std::string nome = nome_ou(app, "Zavudiv");
  const std::string titulo = nome + " · Zavudiv";
  if (auto ponte = _ponte_do_painel(pagina, nome)) {
    janelas::abrir(app_id, ponte->second, titulo, ponte->first);
  } else {
    janelas::abrir(app_id, url_local(porta_servida, nome_da_pagina), titulo);
  }
  return Json{{"ja_aberto", ja_aberto}, {"web", true}, {"porta", porta_servida}};
}

std::string _pagina_da_ponte(const std::string& nome, const std::string& token, const std::string& caminho) {
  const std::string n = escapar_html(nome);
  return "<!doctype html>\n"
         "<html lang=\"pt-BR\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<title>" + n + "</title>\n"
         "<style>\n"
         "html,body{height:100%;margin:0}\n"
         "body{display:grid;place-items:center;background:#050b24;color:#eef3ff;"
         "font-family:\"Segoe UI\",sans-serif}\n"
         ".bloco{text-align:center}\n"
         ".marca{font-weight:bold;font-size:22px}\n"
         ".giro{box-sizing:border-box;width:34px;height:34px;margin:18px auto 0;border:3px solid #26305a;"
         "border-top-color:#22c4ff;border-radius:50%;animation:giro 1s linear infinite}\n"
         "@keyframes giro{to{transform:rotate(360deg)}}\n"
         "</style>\n"
         "</head>\n"
         "<body>\n"
         "<div class=\"bloco\">\n"
         "<div class=\"marca\">Zavudiv</div>\n"
         "<p>Abrindo o " + n + " com a sua conta\u2026</p>\n"
         "<div class=\"giro\"></div>\n"
         "</div>\n"
         "<form id=\"f\" method=\"post\" action=\"" + escapar_html(std::string(config::PAINEL) + "/api/entrar-pc") +
         "\">\n"
         "<input type=\"hidden\" name=\"token\" value=\"" + escapar_html(token) + "\">\n"
         "<input type=\"hidden\" name=\"ir\" value=\"" + escapar_html(caminho) + "\">\n"
         "</form>\n"
         "<script>document.getElementById(\"f\").submit();</script>\n"
         "</body>\n"
         "</html>\n";
}

std::optional<std::pair<std::string, std::string>> _ponte_do_painel(const fs::path& pagina, const std::string& nome) {
  std::string bytes;
  if (!plataforma::ler_arquivo(pagina, bytes)) return std::nullopt;
  const auto caminho = caminho_do_painel(so_utf8(bytes));
  if (!caminho) return std::nullopt;
  std::optional<std::string> token;
  try {
    token = auth_client::token();
  } catch (...) {
    // A session that cannot be read is no session: the local page opens.
    return std::nullopt;
  }
  if (!token || token->empty()) return std::nullopt;
  return std::make_pair(_pagina_da_ponte(nome, *token, *caminho), std::string(config::PAINEL) + *caminho);
}

void _fechar_web(const std::string& app_id) {
  std::optional<ServidorWeb> web;
  {
    std::lock_guard<std::mutex> guarda(_trava);
    auto it = achar(_servidores, app_id);
    if (it == _servidores.end()) return;
    web = std::move(it->second);
    _servidores.erase(it);
  }
  parar_servidor(*web);
}

void fechar(const std::string& app_id) { _fechar_web(app_id); }

// ---- The static files of a web app ----

Silencioso::Silencioso(fs::path raiz) : raiz_(std::move(raiz)) {}

std::string _tipo_do_arquivo(const fs::path& caminho) {
  static const std::map<std::string, const char*> tipos = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".xml", "application/xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".bmp", "image/bmp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".zip", "application/zip"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  };
  auto it = tipos.find(minusculas(caminho.extension().string()));
  return it == tipos.end() ? "application/octet-stream" : it->second;
}

void Silencioso::operator()(const httplib::Request& pedido, httplib::Response& resposta) const {
  auto nao_ha = [&resposta] {
    resposta.status = 404;
    resposta.set_content("Not Found", "text/plain; charset=utf-8");
  };
  // The path arrives percent-decoded. It is walked one component at a time:
  // ".." never climbs, and whatever the components name must resolve, links
  // followed, to a place inside the app's folder.
  const std::string& caminho = pedido.path;
  if (caminho.empty() || caminho[0] != '/' || caminho.find('\0') != std::string::npos) return nao_ha();
  fs::path relativo;
  std::size_t inicio = 1;
  while (inicio <= caminho.size()) {
    std::size_t fim = caminho.find('/', inicio);
    if (fim == std::string::npos) fim = caminho.size();
    const std::string parte = caminho.substr(inicio, fim - inicio);
    if (parte == "..") return nao_ha();
    if (!parte.empty() && parte != ".") relativo /= plataforma::caminho_do_texto(parte);
    inicio = fim + 1;
  }

  std::error_code erro;
  const fs::path raiz = fs::canonical(raiz_, erro);
  if (erro) return nao_ha();
  fs::path alvo = fs::canonical(raiz / relativo, erro);
  if (erro || !plataforma::dentro_de(raiz, alvo)) return nao_ha();
  if (fs::is_directory(alvo, erro)) {
    if (caminho.back() != '/') {
      // Relative links of the folder's page resolve against the folder.
      resposta.status = 301;
      resposta.set_header("Location", codificar_caminho(caminho + "/"));
      return;
    }
    alvo = fs::canonical(alvo / "index.html", erro);
    if (erro || !plataforma::dentro_de(raiz, alvo)) return nao_ha();
  } else if (caminho.back() == '/') {
    // A file asked as a folder.
    return nao_ha();
  }
  if (!fs::is_regular_file(alvo, erro)) return nao_ha();
  const auto tamanho = fs::file_size(alvo, erro);
  if (erro) return nao_ha();
  auto arquivo = std::make_shared<std::ifstream>(alvo, std::ios::binary);
  if (!*arquivo) return nao_ha();
  resposta.set_header("Cache-Control", "no-cache");
  resposta.set_content_provider(
      static_cast<std::size_t>(tamanho), _tipo_do_arquivo(alvo),
      [arquivo](std::size_t deslocamento, std::size_t quanto, httplib::DataSink& destino) {
        std::vector<char> bloco(std::min(quanto, BLOCO));
        arquivo->clear();
        arquivo->seekg(static_cast<std::streamoff>(deslocamento));
        arquivo->read(bloco.data(), static_cast<std::streamsize>(bloco.size()));
        const auto lidos = arquivo->gcount();
        // A file that shrank under us ends the answer early.
        if (lidos <= 0) return false;
        return destino.write(bloco.data(), static_cast<std::size_t>(lidos));
      });
}

// ---- Processes ----

std::optional<fs::path> _python_ao_lado(const fs::path& script) {
  const fs::path pasta = script.parent_path();
  const fs::path candidatos[] = {
      pasta / "python" / "pythonw.exe",
      pasta / "python" / "python.exe",
      pasta.parent_path() / "python" / "pythonw.exe",
      pasta.parent_path() / "python" / "python.exe",
  };
  for (const auto& candidato : candidatos) {
    std::error_code erro;
    if (fs::is_regular_file(candidato, erro)) return candidato;
  }
  for (const auto& nome : plataforma::nomes_do_python()) {
    if (auto achado = plataforma::procurar_no_path(nome)) return achado;
  }
  return std::nullopt;
}

std::vector<std::string> _comando(const Json& app, const fs::path& arquivo) {
  if (minusculas(arquivo.extension().string()) != ".py") return {plataforma::texto_do_caminho(arquivo)};
  const std::string interpretador = texto_de(app, "interpretador");
  if (!interpretador.empty()) {
    // In the system's own separators: a catalog writes "/" between the
    // names, and the message and the command show the path as it stands.
    const fs::path expandido = catalogo::expandir(interpretador).make_preferred();
    std::error_code erro;
    if (!fs::is_regular_file(expandido, erro)) {
      throw ZavudivError(fmt(MSG_PYTHON_NOMEADO, plataforma::texto_do_caminho(expandido).c_str()));
    }
    return {plataforma::texto_do_caminho(expandido), plataforma::texto_do_caminho(arquivo)};
  }
  if (auto python = _python_ao_lado(arquivo)) return {plataforma::texto_do_caminho(*python), plataforma::texto_do_caminho(arquivo)};
  throw ZavudivError(MSG_SEM_PYTHON);
}

plataforma::Desatrelado _desatrelado(const fs::path& pasta) { return plataforma::Desatrelado{pasta, {}}; }

bool _esperar_porta(int porta, double limite) {
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::duration<double>(limite);
  while (std::chrono::steady_clock::now() < prazo) {
    if (plataforma::conecta_local(porta, TENTATIVA_DE_CONEXAO)) return true;
    std::this_thread::sleep_for(std::chrono::duration<double>(PAUSA_ENTRE_TENTATIVAS));
  }
  return false;
}

namespace {

// What opening needs of an app: its library entry or, for an app the account
// no longer lists, what its registry record kept of how it runs (its kind,
// port and interpreter, recorded at install), with its recorded executable.
// Only an executable inside the app's own folder is run this way.
Json app_para_abrir(const std::string& app_id) {
  try {
    return catalogo::buscar(app_id);
  } catch (const ZavudivError&) {
    const std::optional<Json> registro = catalogo::registro_do_instalado(app_id);
    if (!registro) throw;
    const std::string caminho = texto_de(*registro, "caminho");
    const fs::path pasta = config::dir_do_app(app_id).lexically_normal();
    const fs::path relativo = plataforma::caminho_do_texto(caminho).lexically_normal().lexically_relative(pasta);
    if (caminho.empty() || relativo.empty() || *relativo.begin() == ".." || relativo.is_absolute()) throw;
    Json app = Json{{"id", app_id}, {"caminho", caminho}};
    for (const char* chave : {"nome", "tipo", "interpretador"}) {
      const std::string valor = texto_de(*registro, chave);
      if (!valor.empty()) app[chave] = valor;
    }
    auto porta = registro->find("porta");
    if (porta != registro->end() && (porta->is_number() || porta->is_string())) app["porta"] = *porta;
    return app;
  }
}

}  // namespace

namespace {

// The folder of an app installed in the apps folder, resolved; none for an
// app installed elsewhere, or whose folder is not there.
std::optional<fs::path> pasta_instalada(const std::string& app_id) {
  try {
    std::error_code erro;
    const fs::path pasta = fs::weakly_canonical(fs::absolute(config::dir_do_app(app_id)), erro);
    if (erro || !fs::is_directory(fs::symlink_status(pasta, erro))) return std::nullopt;
    return pasta;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A process of an earlier run still running from the app's folder, looked
// at now; the app is forgotten as soon as nothing runs there.
std::optional<long> aberto_de_antes(const std::string& app_id) {
  {
    std::lock_guard<std::mutex> guarda(_trava);
    if (_de_antes.count(app_id) == 0) return std::nullopt;
  }
  std::vector<long> pids;
  if (auto pasta = pasta_instalada(app_id)) pids = _processos_na_pasta(*pasta);
  std::lock_guard<std::mutex> guarda(_trava);
  if (pids.empty()) {
    _de_antes.erase(app_id);
    return std::nullopt;
  }
  _de_antes[app_id] = pids;
  return pids.front();
}

}  // namespace

Json abrir(const std::string& app_id) {
  const Json app = app_para_abrir(app_id);
  const std::string caminho = texto_de(app, "caminho");
  if (caminho.empty()) throw ZavudivError(MSG_NAO_INSTALADO);
  const fs::path arquivo = plataforma::caminho_do_texto(caminho);
  std::error_code erro;
  if (!fs::is_regular_file(arquivo, erro)) throw ZavudivError(MSG_SUMIU);
  {
    // An app under an install root that another account can change may no
    // longer be the app that was installed: it would run as this user.
    const fs::path raiz = config::raiz_instalacao();
    const fs::path relativo = arquivo.lexically_normal().lexically_relative(raiz.lexically_normal());
    if (!relativo.empty() && *relativo.begin() != "..") config::conferir_raiz_protegida(raiz);
  }
  if (texto_de(app, "tipo") == "web") return _abrir_web(app, arquivo);

  const auto porta = _porta(app);
  const std::string titulo = nome_ou(app, "Zavudiv");
  auto reabrir_janela = [&] {
    if (porta) janelas::abrir(app_id, url_local(*porta), titulo);
  };

  // Still running from an earlier run of the program: a second copy would
  // fight the first over the app's files and port.
  if (const auto pid = aberto_de_antes(app_id)) {
    reabrir_janela();
    return Json{{"ja_aberto", true}, {"pid", *pid}};
  }

  Marca marca(app_id);
  {
    std::unique_lock<std::mutex> guarda(_trava);
    _mudou.wait(guarda, [&] { return _iniciando.count(app_id) == 0; });
    auto it = achar(_abertos, app_id);
    if (it != _abertos.end() && it->second.em_execucao()) {
      const long pid = it->second.pid();
      guarda.unlock();
      reabrir_janela();
      return Json{{"ja_aberto", true}, {"pid", pid}};
    }
    marca.ativar_com_trava();
  }

  const std::vector<std::string> comando = _comando(app, arquivo);
  std::optional<plataforma::Processo> processo;
  try {
    processo = plataforma::iniciar_desatrelado(comando, _desatrelado(arquivo.parent_path()));
  } catch (const std::system_error& e) {
    std::string descricao = e.code().message();
    if (descricao.empty()) descricao = e.what();
    throw ZavudivError(fmt(MSG_NAO_INICIOU, descricao.c_str()));
  } catch (const std::exception& e) {
    throw ZavudivError(fmt(MSG_NAO_INICIOU, e.what()));
  }
  const long pid = processo->pid();
  {
    std::lock_guard<std::mutex> guarda(_trava);
    auto it = achar(_abertos, app_id);
    if (it != _abertos.end()) {
      it->second = *processo;
    } else {
      _abertos.emplace_back(app_id, *processo);
    }
    marca.soltar_com_trava();
  }
  _mudou.notify_all();

  if (!porta) return Json{{"ja_aberto", false}, {"pid", pid}};
  if (!_esperar_porta(*porta)) {
    throw ZavudivError(fmt(MSG_PAINEL_MUDO, nome_ou(app, "aplicativo").c_str(), *porta));
  }
  reabrir_janela();
  return Json{{"ja_aberto", false}, {"pid", pid}, {"porta", *porta}};
}

Json abertos() {
  bool ha_de_antes = false;
  {
    std::lock_guard<std::mutex> guarda(_trava);
    ha_de_antes = !_de_antes.empty();
  }
  // Only when something was found before: a list polled many times a
  // minute scans no folder while every open app is this run's.
  if (ha_de_antes) reconhecer_abertos();
  Json lista = Json::array();
  std::set<std::string> listados;
  auto listar = [&](const std::string& app_id) {
    if (listados.insert(app_id).second) lista.push_back(app_id);
  };
  std::lock_guard<std::mutex> guarda(_trava);
  for (const auto& [app_id, web] : _servidores) listar(app_id);
  for (auto it = _abertos.begin(); it != _abertos.end();) {
    if (it->second.em_execucao()) {
      listar(it->first);
      ++it;
    } else {
      it = _abertos.erase(it);
    }
  }
  for (const auto& [app_id, pids] : _de_antes) listar(app_id);
  return lista;
}

void _olhar_de_novo() {
  std::lock_guard<std::mutex> guarda(_trava);
  _varrido_em.reset();
}

void reconhecer_abertos() {
  const auto agora = std::chrono::steady_clock::now();
  std::set<std::string> deste;
  {
    std::lock_guard<std::mutex> guarda(_trava);
    if (_varrido_em && std::chrono::duration<double>(agora - *_varrido_em).count() < VALIDADE_DA_VARREDURA) return;
    _varrido_em = agora;
    for (const auto& [app_id, web] : _servidores) deste.insert(app_id);
    for (const auto& [app_id, processo] : _abertos) deste.insert(app_id);
    deste.insert(_iniciando.begin(), _iniciando.end());
  }
  Json registro;
  try {
    registro = config::ler_registro();
  } catch (const std::exception&) {
    return;
  }
  if (!registro.is_object()) return;
  std::map<std::string, std::vector<long>> achados;
  for (const auto& [app_id, entrada] : registro.items()) {
    if (deste.count(app_id) != 0) continue;
    const auto pasta = pasta_instalada(app_id);
    if (!pasta) continue;
    std::vector<long> pids = _processos_na_pasta(*pasta);
    if (!pids.empty()) achados[app_id] = std::move(pids);
  }
  std::lock_guard<std::mutex> guarda(_trava);
  // An app this run opened meanwhile is this run's now.
  for (const auto& [app_id, processo] : _abertos) achados.erase(app_id);
  _de_antes = std::move(achados);
}

namespace {

// The folder to show for an app that only the registry still knows: the one
// that holds its recorded executable when that lies inside the app's own
// folder, else the app's folder itself. The record is the program's own, but
// the folder shown is never one outside the apps folder.
fs::path pasta_do_registrado(const std::string& app_id, const Json& registro) {
  const fs::path pasta_do_app = config::dir_do_app(app_id);
  const std::string caminho = texto_de(registro, "caminho");
  if (caminho.empty()) return pasta_do_app;
  const fs::path pai = plataforma::caminho_do_texto(caminho).parent_path().lexically_normal();
  const fs::path relativo = pai.lexically_relative(pasta_do_app.lexically_normal());
  if (relativo.empty() || *relativo.begin() == "..") return pasta_do_app;
  return pai;
}

}  // namespace

void abrir_pasta(const std::string& app_id) {
  fs::path pasta;
  try {
    const Json app = catalogo::buscar(app_id);
    const std::string caminho = texto_de(app, "caminho");
    if (caminho.empty()) throw ZavudivError(MSG_NAO_INSTALADO);
    pasta = plataforma::caminho_do_texto(caminho).parent_path();
  } catch (const ZavudivError&) {
    // An app the account no longer lists is still on disk and still reachable.
    const std::optional<Json> registro = catalogo::registro_do_instalado(app_id);
    if (!registro) throw;
    pasta = pasta_do_registrado(app_id, *registro);
  }
  std::error_code erro;
  if (!fs::is_directory(pasta, erro)) throw ZavudivError(MSG_SEM_PASTA);
  bool aberta = false;
  try {
    aberta = plataforma::abrir_pasta_no_gerenciador(pasta);
  } catch (const std::exception&) {
    aberta = false;
  }
  if (!aberta) throw ZavudivError(MSG_SEM_PASTA);
}

// ---- Stopping ----

std::vector<long> _processos_na_pasta(const fs::path& pasta) { return plataforma::processos_na_pasta(pasta); }

void _encerrar_pid(long pid) { plataforma::encerrar_pid(pid); }

bool encerrar(const std::string& app_id) {
  try {
    _fechar_web(app_id);
  } catch (...) {
  }
  // The app's window would only show a page that no longer answers.
  janelas::fechar(app_id);

  bool resultado = false;
  std::optional<plataforma::Processo> processo;
  try {
    std::unique_lock<std::mutex> guarda(_trava);
    // A start of this app that is under way gets recorded first, so that it
    // is stopped too.
    _mudou.wait(guarda, [&] { return _iniciando.count(app_id) == 0; });
    auto it = achar(_abertos, app_id);
    if (it != _abertos.end()) {
      processo = it->second;
      _abertos.erase(it);
    }
    // Found by its folder: the scan below stops it.
    _de_antes.erase(app_id);
  } catch (...) {
  }
  if (processo) {
    // The whole process group goes: helpers the app started stop with it,
    // also one that ignores SIGTERM (killed after the wait) and also when
    // the app itself has already exited and left them running.
    const bool em_execucao = processo->em_execucao();
    try {
      if (processo->encerrar_grupo(ESPERA_AO_ENCERRAR)) resultado = true;
    } catch (...) {
      processo->matar();
    }
    if (em_execucao) resultado = true;
  }

  try {
    const Json app = catalogo::buscar(app_id);
    const std::string caminho = texto_de(app, "caminho");
    if (!caminho.empty() && !catalogo::externo(app)) {
      const fs::path pasta_do_app = fs::weakly_canonical(fs::absolute(plataforma::caminho_do_texto(caminho).parent_path()));
      const fs::path apps = fs::weakly_canonical(fs::absolute(config::apps_dir()));
      if (plataforma::dentro_de(apps, pasta_do_app)) {
        for (long pid : _processos_na_pasta(pasta_do_app)) {
          _encerrar_pid(pid);
          resultado = true;
        }
        if (resultado) std::this_thread::sleep_for(std::chrono::duration<double>(PAUSA_APOS_VARREDURA));
      }
    }
  } catch (...) {
    // A library that cannot be read, a folder that cannot be resolved: only
    // the process of this run was stopped.
  }
  return resultado;
}

void parar_para_trocar(const std::string& app_id) {
  encerrar(app_id);
  const auto pasta = pasta_instalada(app_id);
  if (!pasta) return;
  // Also what `encerrar` cannot reach through the library (an app the
  // account no longer lists), and whatever a helper started again meanwhile.
  for (int vez = 0; vez < 3; ++vez) {
    const std::vector<long> restam = _processos_na_pasta(*pasta);
    if (restam.empty()) return;
    for (long pid : restam) _encerrar_pid(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(PAUSA_APOS_VARREDURA / 2));
  }
  if (_processos_na_pasta(*pasta).empty()) return;
  std::string nome = app_id;
  try {
    nome = nome_ou(catalogo::buscar(app_id), app_id.c_str());
  } catch (const std::exception&) {
    if (auto registro = catalogo::registro_do_instalado(app_id)) nome = nome_ou(*registro, app_id.c_str());
  }
  throw ZavudivError(fmt(MSG_NAO_FECHOU, nome.c_str()));
}

}  // namespace zavudiv::lancador
