// The store, the news and the small records of the library screen: the
// store list and the news list that the web panel site publishes (each kept
// in memory for two minutes and on disk for when the site cannot be
// reached), the purchase addresses, the record of when each app was last
// opened through the program, and the read marks of news items.
#pragma once

#include <filesystem>
#include <string>

#include "json.h"

namespace zavudiv::loja {

namespace fs = std::filesystem;

// Seconds during which a fetched list is served from memory.
inline constexpr double SEGUNDOS_EM_MEMORIA = 120.0;
// Seconds that one request of a document may take in all (connecting,
// waiting, and a body that trickles in byte by byte): the bound on how long
// a caller waits for the site.
inline constexpr long TIMEOUT = 8;
// Most read marks kept.
inline constexpr std::size_t MAXIMO_DE_LIDAS = 300;
// Sent with every request of the module.
inline constexpr const char* CABECALHO_CACHE = "Cache-Control: no-cache";
inline constexpr const char* CABECALHO_AGENTE = "User-Agent: Zavudiv";

// "ZAVUDIV_LOJA_URL" when set, else PAINEL + "/loja.json". Read once.
const std::string& URL_LOJA();
// "ZAVUDIV_NOVIDADES_URL" when set, else PAINEL + "/novidades.json". Read once.
const std::string& URL_NOVIDADES();
// Tests only: reads both variables again and drops both memories.
void _reler_urls();
// Tests only: the whole time a request may take, in seconds, instead of
// TIMEOUT; 0 puts TIMEOUT back.
void _definir_limite_para_testes(double segundos);

fs::path loja_path();       // "loja.json": the last store list downloaded
fs::path novidades_path();  // "novidades.json": the last news list fetched
fs::path recentes_path();   // "recentes.json": {app id: seconds since the epoch}
fs::path lidas_path();      // "lidas.json": the ids of news items read

// --- Store ---

// Downloads the store list: the items of "zavudiv" that are objects with a
// non-empty text "id", each relative "tela" made absolute against URL_LOJA,
// written to "loja.json". Throws on any network or format problem.
Json _baixar();
// The whole store list: from memory while fresh, else downloaded, else the
// copy on disk, else empty. Whatever it got is kept for 120 s. Never fails.
Json _todos();
// Drops the store memory: the next _todos downloads.
void esquecer();
// The store without the apps the signed-in account already holds (the whole
// list when nobody is signed in or the library cannot be read). Never fails.
Json itens();
// The purchase address of the app with the signed-in account's e-mail in its
// "email" parameter (unless the link has one, and only on an https address),
// or "" when no item has a link or the link is not an absolute http or https
// address.
std::string link_compra(const std::string& app_id);

// A reference resolved against a base address as RFC 3986 section 5 says.
std::string _resolver(const std::string& base, const std::string& referencia);

// --- News ---

// The news list: from memory while fresh, else fetched (items of
// "novidades" that are objects with a non-empty text "titulo", written to
// "novidades.json"), else the copy on disk, else empty. Never fails.
Json novidades();

// --- Recents and read marks ---

// The recents as stored. A missing, unreadable or unparsable file, a document
// that is not an object, or a value that is not a number (a numeric text
// counts as its number) reads as an empty object. Never fails.
Json recentes();
// Records that the app was opened now. An empty id does nothing; a failure to
// write leaves the file as it was. Never fails.
void marcar_aberto(const std::string& app_id);
// The stored read marks; an empty array when the file is missing, damaged or
// not an array. Never fails.
Json lidas();
// Adds the ids (texts; numbers become their decimal text) after the stored
// marks, keeping each id at its first place and only the last 300. Never fails.
void marcar_lidas(const Json& ids);

}  // namespace zavudiv::loja
