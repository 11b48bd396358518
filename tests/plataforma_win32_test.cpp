// The Windows half of the platform layer, on the system itself: the instance
// mutex, apps stopped with everything they started, the user's data
// protection, replacing a file that another program holds open, refusing a
// loopback peer that cannot be attributed, and the command-line quoting that
// every started program depends on.
//
// The test program doubles as the child processes these tests start: an
// environment variable, read before main, gives it its part.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "plataforma/arquivo_aberto.h"
#include "plataforma/arquivos.h"
#include "plataforma/biblioteca.h"
#include "plataforma/caminho.h"
#include "plataforma/comum_win32.h"
#include "plataforma/conexoes.h"
#include "plataforma/erros.h"
#include "plataforma/janela_nativa.h"
#include "plataforma/plataforma.h"
#include "plataforma/processos.h"
#include "plataforma/rede.h"
#include "plataforma/saida.h"
#include "plataforma/segredo.h"
#include "servidor_http/servidor_local.h"

namespace zavudiv::plataforma {
namespace {

namespace fs = std::filesystem;
using win32::estreito;
using win32::largo;

constexpr wchar_t PAPEL[] = L"ZAVUDIV_TESTE_PAPEL";
constexpr wchar_t ARQUIVO[] = L"ZAVUDIV_TESTE_ARQUIVO";

std::wstring ambiente(const wchar_t* nome) {
  wchar_t valor[4096];
  const DWORD n = GetEnvironmentVariableW(nome, valor, 4096);
  return n > 0 && n < 4096 ? std::wstring(valor, n) : std::wstring();
}

void escrever(DWORD qual, const std::string& texto) {
  DWORD escritos = 0;
  WriteFile(GetStdHandle(qual), texto.data(), static_cast<DWORD>(texto.size()), &escritos, nullptr);
}

fs::path este_programa() { return executavel(); }

// Starts this program again in the part "neto", inheriting everything.
void iniciar_neto() {
  SetEnvironmentVariableW(PAPEL, L"neto");
  const std::wstring exe = este_programa().wstring();
  std::wstring linha = L"\"" + exe + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(exe.c_str(), linha.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

// The parts a child plays; none returns.
bool desempenhar_papel() {
  const std::wstring papel = ambiente(PAPEL);
  if (papel.empty()) return false;
  if (papel == L"neto") {
    // Tells the test who it is and where it runs, then waits to be stopped.
    wchar_t pasta[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, pasta);
    std::ofstream(fs::path(ambiente(ARQUIVO) + L".tmp"))
        << GetCurrentProcessId() << "\n" << estreito(pasta) << "\n";
    MoveFileExW((ambiente(ARQUIVO) + L".tmp").c_str(), ambiente(ARQUIVO).c_str(), MOVEFILE_REPLACE_EXISTING);
    Sleep(60000);
  } else if (papel == L"filho") {
    iniciar_neto();
    Sleep(60000);
  } else if (papel == L"pai") {
    // Runs a program for its output and waits on it, until the test kills
    // this process outright.
    SetEnvironmentVariableW(PAPEL, L"neto");
    executar_com_saida({estreito(este_programa().wstring())}, [](Fluxo, std::string_view) {});
  } else if (papel == L"dorme") {
    Sleep(60000);
  } else if (papel == L"eco") {
    // Each argument as the system's own parser reads it, one per line.
    int n = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &n);
    for (int i = 1; i < n; ++i) escrever(STD_OUTPUT_HANDLE, "[" + estreito(argv[i]) + "]\n");
    escrever(STD_ERROR_HANDLE, "no erro\n");
    ExitProcess(7);
  } else if (papel == L"instancia") {
    ExitProcess(instancia_unica_silenciosa(fs::path(ambiente(ARQUIVO))) ? 10 : 11);
  }
  ExitProcess(0);
}

const bool PAPEL_DESEMPENHADO = desempenhar_papel();

fs::path pasta_temporaria(const std::string& nome) {
  wchar_t base[MAX_PATH];
  GetTempPathW(MAX_PATH, base);
  const fs::path p = fs::path(base) / (L"zavudiv-" + largo(nome) + L"-" + std::to_wstring(GetCurrentProcessId()));
  std::error_code e;
  fs::remove_all(p, e);
  fs::create_directories(p);
  return p;
}

std::string ler(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void gravar(const fs::path& p, const std::string& texto) { std::ofstream(p, std::ios::binary) << texto; }

// Waits up to `segundos` for the file the part "neto" writes: its id and folder.
bool esperar_neto(const fs::path& arquivo, DWORD& pid, std::string& pasta, double segundos) {
  const auto prazo = std::chrono::steady_clock::now() + std::chrono::duration<double>(segundos);
  while (std::chrono::steady_clock::now() < prazo) {
    std::ifstream f(arquivo);
    if (f >> pid) {
      std::getline(f, pasta);
      std::getline(f, pasta);
      return true;
    }
    Sleep(50);
  }
  return false;
}

bool processo_termina(DWORD pid, DWORD ms) {
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (h == nullptr) return true;  // already gone
  const bool terminou = WaitForSingleObject(h, ms) == WAIT_OBJECT_0;
  CloseHandle(h);
  return terminou;
}

// ---------------------------------------------------------------- instance

TEST(InstanciaUnica, UmProgramaPorPastaDeDadosEOCanalEntreEles) {
  const fs::path dados = pasta_temporaria("instancia");
  const fs::path outra = pasta_temporaria("instancia-outra");
  EXPECT_TRUE(instancia_unica(dados));
  // the holder asking again keeps it
  EXPECT_TRUE(instancia_unica_silenciosa(dados));
  // another process, for the same folder however it is written, finds it taken
  std::wstring maiusculo = dados.wstring() + L"\\";
  CharUpperBuffW(maiusculo.data(), static_cast<DWORD>(maiusculo.size()));
  for (const std::wstring& pasta : {dados.wstring(), maiusculo}) {
    SetEnvironmentVariableW(PAPEL, L"instancia");
    SetEnvironmentVariableW(ARQUIVO, pasta.c_str());
    const auto fim = executar_com_saida({estreito(este_programa().wstring())}, [](Fluxo, std::string_view) {});
    EXPECT_EQ(fim.codigo, 11) << estreito(pasta);
  }
  // and another folder is another guard
  SetEnvironmentVariableW(ARQUIVO, outra.wstring().c_str());
  EXPECT_EQ(executar_com_saida({estreito(este_programa().wstring())}, [](Fluxo, std::string_view) {}).codigo, 10);
  SetEnvironmentVariableW(PAPEL, nullptr);
  SetEnvironmentVariableW(ARQUIVO, nullptr);

  // nobody listens for the other folder: no answer, and soon
  EXPECT_EQ(pedir_a_instancia(outra, "endereco", 1.0), std::nullopt);
  ASSERT_TRUE(ouvir_outras_partidas(dados, [](const std::string& pedido) { return "visto: " + pedido + "\nfim"; }));
  EXPECT_EQ(pedir_a_instancia(dados, "mostrar", 5.0), std::optional<std::string>("visto: mostrar fim"));
  EXPECT_EQ(pedir_a_instancia(dados, "endereco", 5.0), std::optional<std::string>("visto: endereco fim"));
}

TEST(InstanciaUnica, TravaDeArquivoEsperaAOutra) {
  const fs::path pasta = pasta_temporaria("trava");
  std::atomic<bool> segunda_pegou{false};
  std::thread outra;
  {
    TravaDeArquivo primeira(pasta / "trava");
    outra = std::thread([&] {
      TravaDeArquivo segunda(pasta / "trava");
      segunda_pegou = true;
    });
    Sleep(300);
    EXPECT_FALSE(segunda_pegou) << "as duas travas ao mesmo tempo";
  }
  outra.join();
  EXPECT_TRUE(segunda_pegou);
  EXPECT_THROW(TravaDeArquivo(pasta / "nao-existe" / "trava"), fs::filesystem_error);
}

// --------------------------------------------------------------- processes

TEST(Processos, ParandoOAppParamOsProgramasQueEleIniciou) {
  const fs::path pasta = pasta_temporaria("job");
  const fs::path arquivo = pasta / "neto.txt";
  Desatrelado opcoes;
  opcoes.pasta = pasta;
  opcoes.ambiente_extra = {{"ZAVUDIV_TESTE_PAPEL", "filho"}, {"ZAVUDIV_TESTE_ARQUIVO", estreito(arquivo.wstring())}};
  Processo app = iniciar_desatrelado({estreito(este_programa().wstring())}, opcoes);
  DWORD neto = 0;
  std::string pasta_do_neto;
  ASSERT_TRUE(esperar_neto(arquivo, neto, pasta_do_neto, 30)) << "o neto nao comecou";
  // the extra variables and the working folder reach the app and what it starts
  EXPECT_TRUE(fs::equivalent(fs::path(largo(pasta_do_neto)), pasta));
  EXPECT_TRUE(app.em_execucao());
  EXPECT_FALSE(processo_termina(neto, 0));

  EXPECT_TRUE(app.encerrar_grupo(1.0));
  EXPECT_TRUE(app.esperar(10));
  EXPECT_FALSE(app.em_execucao());
  EXPECT_TRUE(processo_termina(neto, 10000)) << "o neto sobreviveu ao fim do app";
  // nothing left to stop
  EXPECT_FALSE(app.encerrar_grupo(0.1));
  EXPECT_FALSE(app.terminar());
  EXPECT_FALSE(app.matar());
  fs::remove_all(pasta);
}

TEST(Processos, ProgramaQueNaoExisteFalhaAoIniciar) {
  EXPECT_THROW(iniciar_desatrelado({"C:\\nao\\existe\\programa.exe"}, Desatrelado{}), std::system_error);
  EXPECT_THROW(iniciar_desatrelado({}, Desatrelado{}), std::system_error);
  EXPECT_FALSE(iniciar_auxiliar({"programa-que-nao-existe-em-lugar-nenhum"}));
}

TEST(Processos, ProcuraNaPastaPorPartesInteirasSemDistinguirCaixa) {
  const fs::path raiz = pasta_temporaria("pasta");
  fs::create_directories(raiz / "apps" / "app");
  fs::create_directories(raiz / "apps" / "app2");
  const fs::path exe = raiz / "apps" / "app" / "jogo.exe";
  fs::copy_file(este_programa(), exe);
  Desatrelado opcoes;
  opcoes.ambiente_extra = {{"ZAVUDIV_TESTE_PAPEL", "dorme"}};
  Processo app = iniciar_desatrelado({estreito(exe.wstring())}, opcoes);
  const long pid = app.pid();

  auto contem = [&](const fs::path& pasta) {
    const auto ids = processos_na_pasta(pasta);
    return std::find(ids.begin(), ids.end(), pid) != ids.end();
  };
  EXPECT_TRUE(contem(raiz / "apps" / "app"));
  EXPECT_TRUE(contem(raiz / "apps"));
  std::wstring maiusculo = (raiz / "apps" / "app").wstring();
  CharUpperBuffW(maiusculo.data(), static_cast<DWORD>(maiusculo.size()));
  EXPECT_TRUE(contem(fs::path(maiusculo))) << "a caixa das letras nao conta";
  EXPECT_FALSE(contem(raiz / "apps" / "ap"));
  EXPECT_FALSE(contem(raiz / "apps" / "app2"));
  // the program itself is never listed, even from its own folder
  const auto proprios = processos_na_pasta(este_programa().parent_path());
  EXPECT_EQ(std::find(proprios.begin(), proprios.end(), static_cast<long>(GetCurrentProcessId())), proprios.end());

  encerrar_pid(static_cast<long>(GetCurrentProcessId()));  // passed over
  encerrar_pid(pid);
  EXPECT_TRUE(app.esperar(10));
  EXPECT_FALSE(contem(raiz / "apps" / "app"));
  fs::remove_all(raiz);
}

TEST(Processos, AspasDaLinhaDeComandoVoltamComoEram) {
  const std::vector<std::string> casos = {
      "simples", "com espaco", "", "aspas\"dentro", "\"", "barra\\final\\", "barra e espaco\\",
      "\\\\servidor\\pasta", "a\\\\\"b", "tab\tx", "a\\b c", "\\\"", "\xC3\xA7\xC3\xA3o", " ", "fim\\\\",
  };
  for (const auto& caso : casos) {
    const std::wstring linha = win32::linha_de_comando({"C:\\Program Files\\App\\app.exe", caso, "depois"});
    int n = 0;
    wchar_t** argv = CommandLineToArgvW(linha.c_str(), &n);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(n, 3) << estreito(linha);
    EXPECT_EQ(estreito(argv[0]), "C:\\Program Files\\App\\app.exe");
    EXPECT_EQ(estreito(argv[1]), caso) << estreito(linha);
    EXPECT_EQ(estreito(argv[2]), "depois");
    LocalFree(argv);
  }
  // and through a real child, which also parses its own command line
  std::vector<std::string> argumentos = {estreito(este_programa().wstring())};
  argumentos.insert(argumentos.end(), casos.begin(), casos.end());
  std::vector<std::string> saida;
  std::vector<std::string> erros;
  SetEnvironmentVariableW(PAPEL, L"eco");
  const auto fim = executar_com_saida(argumentos, [&](Fluxo f, std::string_view linha) {
    (f == Fluxo::saida ? saida : erros).emplace_back(linha);
  });
  SetEnvironmentVariableW(PAPEL, nullptr);
  EXPECT_EQ(fim.codigo, 7);
  EXPECT_FALSE(fim.estourou);
  ASSERT_EQ(saida.size(), casos.size());
  for (std::size_t i = 0; i < casos.size(); ++i) EXPECT_EQ(saida[i], "[" + casos[i] + "]");
  EXPECT_EQ(erros, std::vector<std::string>{"no erro"});
}

TEST(Saida, LimiteDeTempoMataOProgramaEOQueEleIniciou) {
  const fs::path pasta = pasta_temporaria("limite");
  const fs::path arquivo = pasta / "neto.txt";
  SetEnvironmentVariableW(PAPEL, L"filho");
  SetEnvironmentVariableW(ARQUIVO, arquivo.wstring().c_str());
  ComSaida opcoes;
  // long enough for two programs to start on a loaded machine
  opcoes.limite_segundos = 20;
  const auto inicio = std::chrono::steady_clock::now();
  const auto fim = executar_com_saida({estreito(este_programa().wstring())}, [](Fluxo, std::string_view) {}, opcoes);
  SetEnvironmentVariableW(PAPEL, nullptr);
  SetEnvironmentVariableW(ARQUIVO, nullptr);
  EXPECT_TRUE(fim.estourou);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(30));
  DWORD neto = 0;
  std::string ignorado;
  ASSERT_TRUE(esperar_neto(arquivo, neto, ignorado, 1));
  EXPECT_TRUE(processo_termina(neto, 10000)) << "o neto sobreviveu ao limite";
  fs::remove_all(pasta);
}

TEST(Saida, ProgramaMortoLevaJuntoOQueEleRodava) {
  const fs::path pasta = pasta_temporaria("morte-do-pai");
  const fs::path arquivo = pasta / "neto.txt";
  SetEnvironmentVariableW(PAPEL, L"pai");
  SetEnvironmentVariableW(ARQUIVO, arquivo.wstring().c_str());
  const std::wstring exe = este_programa().wstring();
  std::wstring linha = L"\"" + exe + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pai{};
  const BOOL iniciado =
      CreateProcessW(exe.c_str(), linha.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pai);
  SetEnvironmentVariableW(PAPEL, nullptr);
  SetEnvironmentVariableW(ARQUIVO, nullptr);
  ASSERT_TRUE(iniciado) << GetLastError();
  CloseHandle(pai.hThread);
  DWORD neto = 0;
  std::string ignorado;
  const bool comecou = esperar_neto(arquivo, neto, ignorado, 30);
  if (comecou) {
    EXPECT_FALSE(processo_termina(neto, 0)) << "o programa rodado deveria estar vivo enquanto o pai vive";
  }
  // killed outright: no code of the program runs after this
  TerminateProcess(pai.hProcess, 9);
  WaitForSingleObject(pai.hProcess, 10000);
  CloseHandle(pai.hProcess);
  ASSERT_TRUE(comecou) << "o programa rodado nao comecou";
  EXPECT_TRUE(processo_termina(neto, 10000)) << "o programa rodado sobreviveu ao pai";
  fs::remove_all(pasta);
}

// ----------------------------------------------------------------- secrets

TEST(Segredo, ProtecaoDoUsuarioIdaEVoltaEBlobAlteradoNaoAbre) {
  for (const std::string& dados : {std::string("t"), std::string("tok-abc-123-def-456"), std::string(5000, 'x'),
                                   std::string("\0\xff\x01", 3)}) {
    const std::string blob = proteger(dados);
    if (dados.size() > 8) {
      EXPECT_EQ(blob.find(dados), std::string::npos) << "o token aparece em claro";
    }
    ASSERT_EQ(revelar(blob), std::optional<std::string>(dados));
    // The blob ends with the sealed bytes and the signature over them.
    for (std::size_t atras : {std::size_t{1}, std::size_t{25}}) {
      std::string alterado = blob;
      alterado[blob.size() - atras] = static_cast<char>(alterado[blob.size() - atras] ^ 0x01);
      EXPECT_EQ(revelar(alterado), std::nullopt) << "byte " << blob.size() - atras;
    }
    EXPECT_EQ(revelar(blob.substr(0, blob.size() - 1)), std::nullopt);
    EXPECT_EQ(revelar(blob.substr(0, blob.size() / 2)), std::nullopt);
  }
  EXPECT_EQ(revelar(""), std::nullopt);
  EXPECT_EQ(revelar(std::string(200, 'a')), std::nullopt);
}

// ------------------------------------------------------------------- files

TEST(Arquivos, SubstituicaoAtomicaSobreArquivoAberto) {
  const fs::path pasta = pasta_temporaria("atomico");
  const fs::path alvo = pasta / "estado.json";
  gravar(alvo, "velho");

  // one that does not share it, for a moment (a scanner): waited for
  {
    HANDLE scanner =
        CreateFileW(alvo.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(scanner, INVALID_HANDLE_VALUE);
    std::thread soltar([scanner] {
      Sleep(400);
      CloseHandle(scanner);
    });
    gravar_arquivo_atomico(alvo, "novo 2");
    soltar.join();
    EXPECT_EQ(ler(alvo), "novo 2");
  }
  // one that never lets go: a failure in words, the old content whole, no
  // temporary file left behind
  {
    HANDLE preso =
        CreateFileW(alvo.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(preso, INVALID_HANDLE_VALUE);
    try {
      gravar_arquivo_atomico(alvo, "perdido");
      ADD_FAILURE() << "a gravacao deveria falhar";
    } catch (const fs::filesystem_error& e) {
      EXPECT_EQ(e.code(), std::errc::permission_denied);
      EXPECT_NE(std::string(e.what()).find("em uso por outro programa"), std::string::npos) << e.what();
    }
    CloseHandle(preso);
    EXPECT_EQ(ler(alvo), "novo 2");
  }
  std::vector<std::string> nomes;
  for (const auto& e : fs::directory_iterator(pasta)) nomes.push_back(estreito(e.path().filename().wstring()));
  EXPECT_EQ(nomes, std::vector<std::string>{"estado.json"});
  fs::remove_all(pasta);
}

TEST(Arquivos, ApagarEMoverComSomenteLeituraECaminhoLongo) {
  const fs::path raiz = pasta_temporaria("longo");
  // deeper than the old 260-character limit
  std::wstring fundo = win32::longo(raiz / "app");
  CreateDirectoryW(fundo.c_str(), nullptr);
  for (int i = 0; i < 12; ++i) {
    fundo += L"\\pasta-de-nome-comprido-" + std::to_wstring(i);
    ASSERT_TRUE(CreateDirectoryW(fundo.c_str(), nullptr)) << GetLastError();
  }
  ASSERT_GT(fundo.size(), 300u);
  const std::wstring arquivo = fundo + L"\\dados.bin";
  HANDLE h = CreateFileW(arquivo.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD escritos = 0;
  WriteFile(h, "abc", 3, &escritos, nullptr);
  CloseHandle(h);
  ASSERT_TRUE(SetFileAttributesW(arquivo.c_str(), FILE_ATTRIBUTE_READONLY));

  EXPECT_TRUE(mover_pasta(raiz / "app", raiz / "movido"));
  EXPECT_FALSE(fs::exists(raiz / "app"));
  const std::wstring movido = win32::longo(raiz / "movido") + fundo.substr(win32::longo(raiz / "app").size()) +
                              L"\\dados.bin";
  EXPECT_NE(GetFileAttributesW(movido.c_str()) & FILE_ATTRIBUTE_READONLY, 0u);

  EXPECT_TRUE(apagar_arvore(raiz / "movido"));
  EXPECT_FALSE(fs::exists(raiz / "movido"));
  EXPECT_TRUE(apagar_arvore(raiz / "nunca-existiu"));
  fs::remove_all(raiz);
}

TEST(Arquivos, TrocaSemPassoAtomicoEIdentidadeQueSobreviveARenomeacao) {
  const fs::path raiz = pasta_temporaria("troca");
  fs::create_directories(raiz / "a");
  fs::create_directories(raiz / "b");
  gravar(raiz / "a" / "x", "a");
  const auto antes = identidade(raiz / "a");
  ASSERT_TRUE(antes.has_value());
  EXPECT_NE(antes, identidade(raiz / "b"));
  // no exchange on this system: the caller's two renames are the way
  EXPECT_FALSE(trocar_pastas(raiz / "a", raiz / "b"));
  EXPECT_EQ(ler(raiz / "a" / "x"), "a");
  renomear(raiz / "a", raiz / "c");
  EXPECT_EQ(identidade(raiz / "c"), antes);
  EXPECT_EQ(identidade(raiz / "a"), std::nullopt);
  EXPECT_THROW(renomear(raiz / "a", raiz / "d"), fs::filesystem_error);
  fs::remove_all(raiz);
}

TEST(Arquivos, GravarSoEmArquivoProprioDeUmNomeSemSeguirLink) {
  const fs::path pasta = pasta_temporaria("proprio");
  const fs::path a = pasta / "parte.bin";
  auto escrever_em = [](std::FILE* f, const char* texto) {
    ASSERT_NE(f, nullptr);
    std::fputs(texto, f);
    std::fclose(f);
  };
  // created when missing; emptied without `acrescentar`, appended to with it
  EXPECT_FALSE(arquivo_proprio(a));
  escrever_em(abrir_para_gravar(a, false), "abc");
  EXPECT_TRUE(arquivo_proprio(a));
  escrever_em(abrir_para_gravar(a, true), "de");
  EXPECT_EQ(ler(a), "abcde");
  escrever_em(abrir_para_gravar(a, false), "x");
  EXPECT_EQ(ler(a), "x");

  // a second name for the same file would carry the writes elsewhere
  const fs::path b = pasta / "outro-nome.bin";
  ASSERT_TRUE(CreateHardLinkW(b.wstring().c_str(), a.wstring().c_str(), nullptr)) << GetLastError();
  EXPECT_FALSE(arquivo_proprio(a));
  EXPECT_FALSE(arquivo_proprio(b));
  try {
    std::fclose(abrir_para_gravar(b, false));
    ADD_FAILURE() << "um arquivo de dois nomes deveria ser recusado";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::operation_not_permitted) << e.what();
  }
  EXPECT_EQ(ler(a), "x") << "o arquivo recusado foi esvaziado";

  // a symbolic link, where the system lets this user make one
  const fs::path alvo = pasta / "alvo.txt";
  gravar(alvo, "intocado");
  const fs::path link = pasta / "link.txt";
  // Wine makes a Unix link, which it follows even where the link itself is
  // asked for: there the case cannot be shown.
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  const bool em_wine = ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  if (!em_wine && CreateSymbolicLinkW(link.wstring().c_str(), alvo.wstring().c_str(),
                                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    EXPECT_FALSE(arquivo_proprio(link));
    EXPECT_THROW(std::fclose(abrir_para_gravar(link, false)), fs::filesystem_error);
    EXPECT_EQ(ler(alvo), "intocado");
  }

  // a folder under the name, and the fault hook
  fs::create_directory(pasta / "pasta");
  EXPECT_FALSE(arquivo_proprio(pasta / "pasta"));
  EXPECT_THROW(std::fclose(abrir_para_gravar(pasta / "pasta", false)), fs::filesystem_error);
  definir_injetor_de_falhas([](std::string_view operacao, const fs::path&) {
    return operacao == "abrir_sem_link" ? ENOSPC : 0;
  });
  try {
    std::fclose(abrir_para_gravar(pasta / "novo.bin", false));
    ADD_FAILURE() << "a falha injetada nao chegou";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_space_on_device);
  }
  definir_injetor_de_falhas(nullptr);
  EXPECT_FALSE(fs::exists(pasta / "novo.bin"));
  fs::remove_all(pasta);
}

TEST(Arquivos, CriacaoExclusivaENomesForaDoAscii) {
  const fs::path pasta = pasta_temporaria("exclusivo");
  const fs::path p = pasta / L"v\u00eddeo \u00e7\u4e2d.mp4";
  std::FILE* f = abrir_arquivo(p, "wbx");
  ASSERT_NE(f, nullptr) << errno;
  std::fputs("1", f);
  std::fclose(f);
  errno = 0;
  EXPECT_EQ(abrir_arquivo(p, "wbx"), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ler(p), "1");
  // the same name as UTF-8 text and back
  const std::string utf8 = "v\xC3\xAD" "deo \xC3\xA7\xE4\xB8\xAD.mp4";
  EXPECT_EQ(texto_do_caminho(p.filename()), utf8);
  EXPECT_EQ(caminho_do_texto(utf8), p.filename());
  std::FILE* lido = abrir_arquivo(pasta / caminho_do_texto(utf8), "rb");
  ASSERT_NE(lido, nullptr);
  std::fclose(lido);
  fs::remove_all(pasta);
}

TEST(Arquivos, DiscoCheioPelosNumerosDoSistema) {
  struct Caso {
    std::error_code codigo;
    bool cheio;
  };
  const Caso casos[] = {
      {std::error_code(ERROR_DISK_FULL, std::system_category()), true},
      {std::error_code(ERROR_HANDLE_DISK_FULL, std::system_category()), true},
      {std::error_code(1295, std::system_category()), true},  // over the quota
      {std::error_code(ENOSPC, std::generic_category()), true},
      {std::error_code(EFBIG, std::generic_category()), true},
      {std::error_code(ERROR_ACCESS_DENIED, std::system_category()), false},
      {std::error_code(ERROR_SHARING_VIOLATION, std::system_category()), false},
      {std::error_code(EACCES, std::generic_category()), false},
      {std::error_code(), false},
  };
  for (const Caso& c : casos) EXPECT_EQ(disco_cheio(c.codigo), c.cheio) << c.codigo.message();
}

// The string form of this user's SID, for the rights set below.
std::wstring meu_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD tamanho = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &tamanho);
  std::vector<unsigned char> dados(tamanho);
  std::wstring r;
  if (GetTokenInformation(token, TokenUser, dados.data(), tamanho, &tamanho)) {
    wchar_t* texto = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(dados.data())->User.Sid, &texto)) {
      r = texto;
      LocalFree(texto);
    }
  }
  CloseHandle(token);
  return r;
}

// Gives `pasta` exactly the rights written in `sddl` (no inherited ones).
bool definir_direitos(const fs::path& pasta, const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR descritor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descritor, nullptr)) {
    return false;
  }
  BOOL presente = FALSE;
  BOOL padrao = FALSE;
  PACL acl = nullptr;
  GetSecurityDescriptorDacl(descritor, &presente, &acl, &padrao);
  std::wstring nome = pasta.wstring();
  const DWORD r = SetNamedSecurityInfoW(nome.data(), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, acl, nullptr);
  LocalFree(descritor);
  return r == ERROR_SUCCESS;
}

// How many rights the folder's list grants, as the system reads it back.
int direitos_permitidos(const fs::path& pasta) {
  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descritor = nullptr;
  std::wstring nome = pasta.wstring();
  if (GetNamedSecurityInfoW(nome.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                            &descritor) != ERROR_SUCCESS) {
    return -1;
  }
  const int n = acl == nullptr ? -1 : static_cast<int>(acl->AceCount);
  LocalFree(descritor);
  return n;
}

TEST(Arquivos, PastaQueOutrasContasPodemMudar) {
  const fs::path raiz = pasta_temporaria("direitos");
  const fs::path pasta = raiz / "dados";
  fs::create_directories(pasta);
  const std::wstring eu = meu_sid();
  ASSERT_FALSE(eu.empty());
  const std::wstring so_eu = L"D:P(A;OICI;FA;;;" + eu + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  struct Caso {
    std::wstring mais;
    std::optional<std::string> motivo;
  };
  const Caso casos[] = {
      {L"", std::nullopt},
      // reading and listing by everyone change nothing
      {L"(A;OICI;FRFX;;;WD)", std::nullopt},
      // creating entries: everyone, every signed-in account, the users group
      {L"(A;;0x2;;;WD)", "qualquer conta pode gravar nela"},
      {L"(A;OICI;FW;;;AU)", "qualquer conta pode gravar nela"},
      {L"(A;;0x40;;;BU)", "qualquer conta pode gravar nela"},
      // the rights over the rights are as good as writing
      {L"(A;;WD;;;WD)", "qualquer conta pode gravar nela"},
      // one other account
      {L"(A;;0x4;;;S-1-5-21-1000-2000-3000-1111)", "outras contas podem gravar nela"},
      // what the entries inside inherit: deleting them
      {L"(A;OIIO;SD;;;S-1-5-21-1000-2000-3000-1111)", "outras contas podem gravar nela"},
      // what the creator of an entry gets is that creator's own
      {L"(A;OICIIO;FA;;;CO)", std::nullopt},
  };
  // Wine keeps no rights of its own on a folder (it shows those of the Unix
  // mode bits), so the cases run only where the rights set are read back.
  ASSERT_TRUE(definir_direitos(pasta, so_eu + L"(A;;0x2;;;WD)")) << GetLastError();
  if (direitos_permitidos(pasta) != 4) GTEST_SKIP() << "o sistema nao guarda os direitos dados a uma pasta";
  for (const Caso& c : casos) {
    ASSERT_TRUE(definir_direitos(pasta, so_eu + c.mais)) << estreito(c.mais) << ": " << GetLastError();
    EXPECT_EQ(alteravel_por_outros(pasta), c.motivo) << estreito(c.mais);
  }
  EXPECT_EQ(alteravel_por_outros(raiz / "nao-existe"), std::nullopt);
  definir_direitos(pasta, so_eu);
  fs::remove_all(raiz);
}

// ------------------------------------------------------------------ network

struct Par {
  int escuta = -1;
  SOCKET cliente = INVALID_SOCKET;
  int aceito = -1;
  ~Par() {
    if (aceito >= 0) fechar_socket(aceito);
    if (cliente != INVALID_SOCKET) closesocket(cliente);
    if (escuta >= 0) fechar_socket(escuta);
  }
};

void ligar(Par& p) {
  p.escuta = escutar_local(0);
  p.cliente = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in destino{};
  destino.sin_family = AF_INET;
  destino.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  destino.sin_port = htons(static_cast<u_short>(porta_do_socket(p.escuta)));
  ASSERT_EQ(connect(p.cliente, reinterpret_cast<sockaddr*>(&destino), sizeof destino), 0);
  p.aceito = aceitar(p.escuta);
  ASSERT_GE(p.aceito, 0);
}

TEST(Rede, ParDoMesmoUsuarioRecusaOQueNaoSabeAtribuir) {
  Par p;
  ligar(p);
  // the test itself is at the other end (on Wine the kernel under it says so)
  EXPECT_TRUE(par_do_mesmo_usuario(p.aceito));
  // The owner's half of the check: this program's own user, and no one for
  // a process that does not exist.
  EXPECT_TRUE(win32::processo_do_mesmo_usuario(GetCurrentProcessId()));
  EXPECT_FALSE(win32::processo_do_mesmo_usuario(0));
  EXPECT_FALSE(win32::processo_do_mesmo_usuario(0xFFFFFFF0u));
  // a socket with no peer, a datagram socket, no socket at all
  EXPECT_FALSE(par_do_mesmo_usuario(p.escuta));
  SOCKET udp = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  EXPECT_FALSE(par_do_mesmo_usuario(static_cast<int>(udp)));
  closesocket(udp);
  EXPECT_FALSE(par_do_mesmo_usuario(-1));
  // A peer that has shut down its sending side is closing: its row in the
  // table is no longer an open connection, and once its program closes the
  // socket the row outlives it with no owner. The check cannot tell the two
  // apart, so it refuses both. Browsers and the web panel keep their side
  // open until the answer has come, so only such a client goes unanswered.
  {
    Par meio;
    ligar(meio);
    ASSERT_EQ(shutdown(meio.cliente, SD_SEND), 0);
    Sleep(200);
    EXPECT_FALSE(par_do_mesmo_usuario(meio.aceito));
  }
  // a peer that went away: its end no longer belongs to any process
  closesocket(p.cliente);
  p.cliente = INVALID_SOCKET;
  Sleep(200);
  EXPECT_FALSE(par_do_mesmo_usuario(p.aceito));
}

TEST(Rede, PortaEmEscutaNaoECompartilhada) {
  const int escuta = escutar_local(0);
  const int porta = porta_do_socket(escuta);
  ASSERT_GT(porta, 0);
  EXPECT_TRUE(endereco_em_uso(erro_ao_ocupar_porta(porta)));
  // not even by a socket that asks for sharing
  SOCKET outro = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  BOOL sim = TRUE;
  setsockopt(outro, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&sim), sizeof sim);
  sockaddr_in endereco{};
  endereco.sin_family = AF_INET;
  endereco.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  endereco.sin_port = htons(static_cast<u_short>(porta));
  EXPECT_NE(bind(outro, reinterpret_cast<sockaddr*>(&endereco), sizeof endereco), 0);
  closesocket(outro);
  EXPECT_TRUE(conecta_local(porta, 2.0));
  fechar_socket(escuta);
  EXPECT_FALSE(conecta_local(porta, 1.0));
  EXPECT_EQ(erro_ao_ocupar_porta(porta), 0);
}

TEST(Rede, ConexaoLeEscreveEDesistePorTempo) {
  Par p;
  ligar(p);
  Conexao c(p.aceito, 0.3);
  p.aceito = -1;  // owned by the connection now
  ASSERT_TRUE(c.escrever("ola"));
  char buffer[8] = {};
  ASSERT_EQ(recv(p.cliente, buffer, sizeof buffer, 0), 3);
  EXPECT_EQ(std::string(buffer, 3), "ola");
  // nothing sent: the read gives up instead of waiting for good
  char lido[4];
  EXPECT_EQ(c.ler(lido, sizeof lido), -1);
  send(p.cliente, "x", 1, 0);
  EXPECT_EQ(c.ler(lido, sizeof lido), 1);
  shutdown(p.cliente, SD_SEND);
  EXPECT_EQ(c.ler(lido, sizeof lido), 0);
}

TEST(Rede, ConexaoMudaSuaEspera) {
  Par p;
  ligar(p);
  Conexao c(p.aceito, 60);
  p.aceito = -1;
  c.definir_espera(0.3);
  char lido[4];
  const auto inicio = std::chrono::steady_clock::now();
  EXPECT_EQ(c.ler(lido, sizeof lido), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - inicio, std::chrono::seconds(20)) << "a espera nova nao valeu";
}

TEST(Rede, DonoDaEscutaDaPortaLocal) {
  const int escuta = escutar_local(0);
  const int porta = porta_do_socket(escuta);
  EXPECT_EQ(dono_da_escuta_local(porta), DonoDaEscuta::este_usuario);
  // a connection's port is not a listening one
  Par p;
  ligar(p);
  sockaddr_in cliente{};
  int tamanho = sizeof cliente;
  ASSERT_EQ(getsockname(p.cliente, reinterpret_cast<sockaddr*>(&cliente), &tamanho), 0);
  EXPECT_EQ(dono_da_escuta_local(ntohs(cliente.sin_port)), DonoDaEscuta::ninguem);
  fechar_socket(escuta);
  EXPECT_EQ(dono_da_escuta_local(porta), DonoDaEscuta::ninguem);
}

TEST(Rede, DescritoresLivresContamOsAbertos) {
  const long antes = descritores_livres();
  EXPECT_GT(antes, 1000);
  // Wine counts no handles (it always says 0): there only the room is seen.
  DWORD contados = 0;
  if (!GetProcessHandleCount(GetCurrentProcess(), &contados) || contados == 0) return;
  std::vector<SOCKET> abertos;
  for (int i = 0; i < 50; ++i) abertos.push_back(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  const long depois = descritores_livres();
  for (SOCKET s : abertos) closesocket(s);
  EXPECT_LE(depois, antes - 50);
}

TEST(ServidorLocal, AtendeVariosPedidosNaMesmaConexaoERecusaCorpoGrande) {
  auto servidor = std::make_shared<servidor_http::ServidorLocal>();
  servidor->Get("/eco", [](const httplib::Request&, httplib::Response& r) { r.set_content("ok", "text/plain"); });
  servidor->Post("/eco", [](const httplib::Request& q, httplib::Response& r) {
    r.set_content(std::to_string(q.body.size()), "text/plain");
  });
  const int porta = servidor->bind_to_any_port("127.0.0.1");
  ASSERT_GT(porta, 0);
  std::thread fio([servidor] { servidor->listen_after_bind(); });
  httplib::Client cliente("127.0.0.1", porta);
  cliente.set_keep_alive(true);
  cliente.set_read_timeout(20, 0);
  for (int i = 0; i < 3; ++i) {
    const auto r = cliente.Get("/eco");
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
  }
  const auto pequeno = cliente.Post("/eco", std::string(3000, 'a'), "text/plain");
  ASSERT_TRUE(pequeno);
  EXPECT_EQ(pequeno->body, "3000");
  // over the limit: refused from its announced length
  const auto grande = cliente.Post("/eco", std::string(servidor_http::MAX_CORPO_PADRAO + 1, 'b'), "text/plain");
  if (grande) {
    EXPECT_EQ(grande->status, 413);
  }
  // and the server still answers afterwards
  httplib::Client outro("127.0.0.1", porta);
  const auto depois = outro.Get("/eco");
  ASSERT_TRUE(depois);
  EXPECT_EQ(depois->body, "ok");
  servidor->stop();
  fio.join();
}

// ------------------------------------------------------------- the system

TEST(Plataforma, FatosDoSistema) {
  EXPECT_STREQ(identificador(), "win32");
  EXPECT_TRUE(e_windows());
  EXPECT_EQ(sistema_e_versao().rfind("Windows ", 0), 0u) << sistema_e_versao();
  EXPECT_EQ(pasta_do_executavel(), executavel().parent_path());
  EXPECT_GT(espaco_livre(este_programa().parent_path()), 0u);
  EXPECT_THROW(espaco_livre("Q:\\nao\\existe"), fs::filesystem_error);
  SetEnvironmentVariableW(L"ZAVUDIV_TESTE_TEXTO", L"a\u00e7\u00e3o");
  EXPECT_EQ(variavel("ZAVUDIV_TESTE_TEXTO"), std::optional<std::string>("a\xC3\xA7\xC3\xA3o"));
  SetEnvironmentVariableW(L"ZAVUDIV_TESTE_TEXTO", nullptr);
  EXPECT_EQ(variavel("ZAVUDIV_TESTE_TEXTO"), std::nullopt);
  unsigned char a[32] = {};
  unsigned char b[32] = {};
  bytes_aleatorios(a, sizeof a);
  bytes_aleatorios(b, sizeof b);
  EXPECT_NE(std::string(reinterpret_cast<char*>(a), 32), std::string(reinterpret_cast<char*>(b), 32));
}

TEST(Plataforma, ModuloCarregadoPeloSistema) {
  std::string erro;
  EXPECT_EQ(carregar_modulo("C:\\nao\\existe\\zavudiv-janela.dll", erro), nullptr);
  EXPECT_FALSE(erro.empty());
  void* kernel = carregar_modulo("kernel32.dll", erro);
  ASSERT_NE(kernel, nullptr) << erro;
  EXPECT_NE(simbolo_do_modulo(kernel, "GetTickCount"), nullptr);
  EXPECT_EQ(simbolo_do_modulo(kernel, "NaoExisteEstaFuncao"), nullptr);
  EXPECT_STREQ(ARQUIVO_DO_MODULO_DE_JANELA, "zavudiv-janela.dll");
}

TEST(Plataforma, MarcaDeInternetApagada) {
  const fs::path pasta = pasta_temporaria("marca");
  const fs::path arquivo = pasta / "programa.exe";
  gravar(arquivo, "MZ");
  const std::wstring fluxo = arquivo.wstring() + L":Zone.Identifier";
  HANDLE h = CreateFileW(fluxo.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    DWORD escritos = 0;
    WriteFile(h, "[ZoneTransfer]\r\nZoneId=3\r\n", 26, &escritos, nullptr);
    CloseHandle(h);
    EXPECT_TRUE(apagar_marca_de_internet(arquivo));
  }
  // none left (or the file system keeps no streams): nothing to delete
  EXPECT_FALSE(apagar_marca_de_internet(arquivo));
  EXPECT_EQ(ler(arquivo), "MZ");
  fs::remove_all(pasta);
}

}  // namespace
}  // namespace zavudiv::plataforma
