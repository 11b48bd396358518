// The name of a saved video comes from the panel's query. Whatever it holds,
// the file lands directly in the videos folder under a name made of letters,
// digits, "_", "-", "." and blanks, with a known extension; a second save of
// the same name gets a new file and the first one stays whole.
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>

#include "baixador.h"
#include "caixa.h"
#include "config.h"
#include "json.h"

namespace {

namespace fs = std::filesystem;
using zavudiv::Json;

int porta = 0;

fs::path pasta_videos() { return caixa::raiz() / "casa" / "Reelora"; }

std::string codificar(std::string_view s) {
  static const char* HEX = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : s) {
    r.push_back('%');
    r.push_back(HEX[c >> 4]);
    r.push_back(HEX[c & 15]);
  }
  return r;
}

caixa::Resposta salvar(const std::string& nome, const std::string& corpo) {
  std::string pedido = "POST /salvar?abrir=0&nome=" + codificar(nome) + " HTTP/1.1\r\n";
  // The web panel's own origin: a loopback origin counts only while this
  // user holds its listener, which nothing here does.
  pedido += std::string("Origin: ") + zavudiv::config::PAINEL + "\r\n";
  pedido += "Content-Length: " + std::to_string(corpo.size()) + "\r\n\r\n" + corpo;
  const std::string bruta = caixa::conversar(porta, pedido);
  EXIGIR(!bruta.empty(), "o servico fechou sem responder (nome de %zu bytes)", nome.size());
  return caixa::separar(bruta);
}

// The saved file's path from a 200 answer, checked to lie in the folder.
fs::path salvo(const caixa::Resposta& r) {
  EXIGIR(r.status == 200, "salvar respondeu %d: %s", r.status, r.corpo.c_str());
  const Json j = Json::parse(r.corpo, nullptr, false);
  EXIGIR(j.is_object() && j.contains("caminho") && j["caminho"].is_string(), "resposta sem caminho: %s",
         r.corpo.c_str());
  const fs::path caminho = j["caminho"].get<std::string>();
  EXIGIR(caminho.parent_path() == pasta_videos(), "salvo fora da pasta: %s", caminho.c_str());
  return caminho;
}

struct Partes {
  std::size_t caracteres = 0;
  bool permitidos = true;
};

Partes examinar(std::string_view nome) {
  Partes p;
  const auto* b = reinterpret_cast<const uint8_t*>(nome.data());
  const int32_t n = static_cast<int32_t>(nome.size());
  int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(b, i, n, c);
    ++p.caracteres;
    if (c < 0 || !(u_isalnum(c) || c == '_' || c == '-' || c == '.' || c == ' ')) p.permitidos = false;
  }
  return p;
}

bool extensao_conhecida(std::string nome) {
  for (char& c : nome) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view ext : {".mp4", ".webm", ".png", ".jpg"}) {
    if (nome.size() >= ext.size() && nome.compare(nome.size() - ext.size(), ext.size(), ext) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  caixa::preparar_ambiente();
  porta = zavudiv::baixador::_servir(0);
  zavudiv::baixador::pasta_de_videos();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* dados, std::size_t tamanho) {
  FuzzedDataProvider fdp(dados, tamanho);
  const std::string nome = fdp.ConsumeRandomLengthString(1024);
  std::string corpo = fdp.ConsumeRemainingBytesAsString();

  if (corpo.empty()) {
    const caixa::Resposta r = salvar(nome, corpo);
    EXIGIR(r.status == 400 && r.corpo == "{\"erro\": \"arquivo vazio\"}", "corpo vazio: %d %s", r.status,
           r.corpo.c_str());
    EXIGIR(fs::is_empty(pasta_videos()), "um envio vazio deixou arquivo");
    return 0;
  }

  const fs::path primeiro = salvo(salvar(nome, corpo));
  const std::string final = primeiro.filename().string();
  const Partes partes = examinar(final);
  EXIGIR(partes.permitidos, "caractere proibido no nome salvo: %s", final.c_str());
  EXIGIR(partes.caracteres <= 124, "nome salvo com %zu caracteres", partes.caracteres);
  EXIGIR(extensao_conhecida(final), "nome salvo sem extensao conhecida: %s", final.c_str());
  EXIGIR(final != "." && final != "..", "nome salvo que nao e um arquivo: %s", final.c_str());
  // A name that already follows every rule is kept as it is.
  const Partes pedido = examinar(nome);
  if (!nome.empty() && pedido.permitidos && pedido.caracteres <= 120 && extensao_conhecida(nome) &&
      nome.size() <= 200) {
    EXIGIR(final == nome, "nome valido mudou: %s -> %s", nome.c_str(), final.c_str());
  }

  // The same name again: a new file beside the first, which stays whole.
  const std::string outro = corpo + "+";
  const fs::path segundo = salvo(salvar(nome, outro));
  EXIGIR(segundo != primeiro, "a segunda gravacao reusou %s", primeiro.c_str());
  EXIGIR(segundo.filename().string().find(" (2)") != std::string::npos, "segundo nome sem (2): %s",
         segundo.filename().c_str());
  EXIGIR(caixa::ler(primeiro) == corpo, "o primeiro arquivo mudou");
  EXIGIR(caixa::ler(segundo) == outro, "o segundo arquivo veio errado");

  std::size_t quantos = 0;
  for (const auto& e : fs::directory_iterator(pasta_videos())) {
    (void)e;
    ++quantos;
  }
  EXIGIR(quantos == 2, "%zu arquivos na pasta depois de duas gravacoes", quantos);
  std::error_code e;
  for (const auto& entrada : fs::directory_iterator(pasta_videos(), e)) fs::remove_all(entrada.path(), e);
  return 0;
}
