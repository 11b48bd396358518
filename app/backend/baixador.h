// The loopback video service for the maker's web panel: download jobs that
// fetch a video's picture and sound tracks as two files with the yt-dlp
// program, and an HTTP service on 127.0.0.1:5550 through which the panel's
// pages start jobs, follow them, fetch the files and save files they hand
// over into the user's videos folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json.h"

namespace zavudiv::baixador {

namespace fs = std::filesystem;

inline constexpr int PORTA = 5550;

// Format selectors handed to yt-dlp unchanged. Picture: the best H.264 video
// in mp4 up to 1080 lines, else at any height, else any video in mp4. Sound:
// the best sound-only m4a, else the best sound-only AAC.
inline constexpr const char* FORMATO_VIDEO =
    "bv*[vcodec^=avc1][height<=1080][ext=mp4]/bv*[vcodec^=avc1][ext=mp4]/bv*[ext=mp4]";
inline constexpr const char* FORMATO_SOM = "ba[ext=m4a]/ba[acodec^=mp4a]";

inline constexpr std::size_t LIMITE_TITULO = 120;
inline constexpr double IDADE_MAXIMA_SEGUNDOS = 86400;
inline constexpr double PESO_VIDEO = 0.85;
inline constexpr double PESO_SOM = 0.15;

inline constexpr std::size_t LIMITE_CORPO_BAIXAR = 4096;
inline constexpr std::size_t BLOCO = 1048576;
inline constexpr std::size_t LIMITE_NOME = 120;
inline constexpr const char* NOME_PADRAO = "reelora.mp4";

inline constexpr const char* MSG_LOGIN =
    "Esse vídeo pede login no YouTube (idade ou privado). Use outro vídeo ou o arquivo salvo.";
inline constexpr const char* MSG_INDISPONIVEL = "Esse vídeo não está disponível (privado ou removido).";
inline constexpr const char* MSG_RECUSOU =
    "O YouTube recusou o download agora. Tente de novo em alguns minutos ou use o arquivo salvo.";
inline constexpr const char* MSG_FALHOU =
    "Não consegui baixar esse link. Confira se é um vídeo do YouTube e tente de novo.";
inline constexpr const char* MSG_LINK = "Cole um link de vídeo do YouTube (youtube.com ou youtu.be).";

// Where the program looks for yt-dlp: on PATH first, then in the folder
// `ao_lado` (the program's own folder), where a Windows user most easily puts
// the yt-dlp.exe they downloaded. Nothing when neither holds it.
std::optional<fs::path> _procurar_ytdlp(const fs::path& ao_lado);

// What a job's "erro" and the settings page say when yt-dlp is nowhere to be
// found: the missing tool and where to put it (on Windows, beside the
// program, in the folder `ao_lado`, or in a folder of PATH; elsewhere, the
// system's package or a folder of PATH), instead of blaming the link.
std::string mensagem_sem_ytdlp(const fs::path& ao_lado);

// Starts the service: clears old downloads, binds 127.0.0.1:5550 and serves
// from a background thread "baixador-http". When the port is taken or the
// download folder cannot be used, it logs a warning and returns; the program
// runs on without the service. Never fails.
void iniciar();

// Port 5550 taken by a program of another account: the panel's pages would
// hand that program the user's videos and downloads.
inline constexpr const char* MSG_PORTA_DE_OUTRA_CONTA =
    "A porta 5550 esta ocupada por um programa de outra conta deste computador. O servico de videos do "
    "Reelora ficou desligado: o painel entregaria seus videos a esse programa. Feche-o (ou peca ao "
    "administrador) e abra a Zavudiv de novo.";

// The service as the settings page shows it: {"ativo": serving or not,
// "aviso": MSG_PORTA_DE_OUTRA_CONTA when another account holds the port,
// else null, "aviso_ytdlp": mensagem_sem_ytdlp when yt-dlp cannot be found
// right now, else null}.
Json estado();

// The folder "Reelora" inside the user's videos folder ("Videos", else
// "Vídeos", else the home folder itself); created when absent.
fs::path pasta_de_videos();

// The folder "baixados" of the data folder, created on every call.
fs::path _pasta();

// Deletes every file of "baixados" last modified more than a day ago; an
// entry that cannot be deleted is passed over. Throws std::filesystem_error
// when the folder cannot be created or listed.
void _limpar_velhos();

// Runs job `tid` to its end with yt-dlp: the video's information, then the
// picture and the sound files. Every failure ends in the job's "erro" and a
// warning in the run log; never throws.
void _baixar(const std::string& tid, const std::string& link);

// True when `link`, without surrounding blanks, is a YouTube video link:
// http(s), an optional "www.", "m." or "music.", then "youtube.com/" with
// "watch?", "shorts/" or "live/", or "youtu.be/", then one or more letters or
// digits of any script or "_-?=&%./". Case-sensitive; no port, "#" or "+".
bool LINK_OK(std::string_view link);

// The message put in "erro" for a failure text.
const char* _classificar(std::string_view texto);

// Jobs that run at the same time; each runs yt-dlp, which takes a good
// share of memory and of the network. Further jobs wait their turn in the
// stage ETAPA_NA_FILA, in the order they came.
inline constexpr std::size_t MAX_TRABALHOS_SIMULTANEOS = 3;
inline constexpr const char* ETAPA_NA_FILA = "na fila";

// Creates a job for a link that passed LINK_OK and returns its id; with
// `comecar`, it runs on a thread "baixador" as soon as a slot is free.
std::string _novo_trabalho(const std::string& link, bool comecar = true);

// How many threads are running jobs right now (at most
// MAX_TRABALHOS_SIMULTANEOS).
std::size_t _trabalhos_rodando();

// A job's whole record ("etapa", "pct", "titulo", "duracao" when read, "erro",
// "pronto", "video" and "som" when set), or nothing for an unknown id.
std::optional<Json> _trabalho(const std::string& tid);

// Binds 127.0.0.1:`porta` (0: a free port), serves it from a background
// thread and returns the port bound. Throws std::system_error when the port
// cannot be bound. iniciar() serves PORTA through it; tests use other ports.
int _servir(int porta);

// Connections served at once by the service; more wait, unaccepted.
inline constexpr std::size_t MAX_CONEXOES = 32;
// Shortens the time a connection has to send its request's header (10 s)
// for a test; 0 puts it back.
void _definir_prazo_do_cabecalho_para_testes(double segundos);

}  // namespace zavudiv::baixador
