# Fails when a source file of core/ or shell/ can write, create, remove, rename or open for writing
# a file by its path without being listed below with its reason. Inside a project every such
# change goes through the project's handle (core/projects/project_handle.hpp), which enters each
# folder without following a link, so that a folder swapped for a link or moved meanwhile can
# never send a write or a removal outside the project. The check does not read how calls are
# spelled:
#  - platform/'s path-based writers are declared in platform/fs/path_writes.hpp alone, which no
#    platform header includes; a file of core/ or shell/ reaches them only by including it, and
#    only the .cpp files listed in `may_include` may (a header of core/ or shell/ never does, so
#    nothing reaches them through another header);
#  - the standard library's and the C library's path-based writers (std::filesystem::remove,
#    rename, create_directories, ..., std::ofstream, fopen, std::rename, ...) are found among the
#    symbols each compiled object of core/ and shell/ refers to (`nm`), whatever the spelling, a
#    using-declaration or a call found by argument-dependent lookup; only the files of
#    `may_call_library` may refer to them.
#  - a project is opened from a path (ProjectHandle::open, open_project_handle, write_project_text:
#    the symbols an object refers to, as above) only by the files of `may_open_project`: a
#    command resolves its project once, at its entry (the registry's open_project turns an id into
#    an opening; a command that takes a folder by path opens it there), and hands the handle
#    down. A file below the entry that opened the root's path again would follow whatever stands
#    at that path by then, so a new one fails here; the entries marked "below the entry" are the
#    openings that still wait to take the command's handle instead.
#  - any folder is opened from a path (Folder::open, TreeWriter::open, FolderReader::open) only
#    by the files of `may_open_folder`, each with what it opens: the symbols do not tell a project
#    root from another folder, so a file that opens a project's folders by path instead of
#    through the handle it was given cannot come in unnamed.
#  - a folder is walked by the library's path-based iterators (std::filesystem::directory_iterator,
#    recursive_directory_iterator: they list a folder by its path and hand out paths, so a folder
#    swapped for a link meanwhile is followed) only by the files of core/ listed in
#    `may_walk_by_path`, each with what it walks and why no project is there. A walk inside a
#    project lists each folder through its opening instead (Folder::next, Folder::open_folder:
#    never through a link, special files passed over unopened). Found both in the sources (the
#    names spelled) and among the symbols each compiled object of core/ refers to.
# An entry that no longer matches fails too, so the lists stay as short as the code allows.
# Run as `cmake -DSOURCE_DIR=<repo> [-DOBJECTS=<object>|<object>...] -P check_path_writes.cmake`;
# without OBJECTS (nothing built yet) the symbol half is skipped, saying so.
cmake_minimum_required(VERSION 3.25)

# "<file>|<reason>": the files of core/ and shell/ that may include platform/fs/path_writes.hpp.
set(may_include
    # The data folder's own files: the registry, sessions, reviews, proposals, visual reviews.
    "core/backend/backend.cpp|makes the data and temporary folders at start-up"
    "core/backend/state_store.cpp|makes the data folder of every store"
    "core/projects/registry.cpp|the registry file in the data folder, and renames a project folder itself in its parent, never inside it"
    "core/projects/rename_record.cpp|the record of a project rename in the data folder"
    "core/agent/sessions.cpp|the sessions file in the data folder"
    "core/agent/agent_executable.cpp|the agent path file in the data folder"
    "core/review/review_store.cpp|review files and their blob folders in the data folder"
    "core/review/unread_copies.cpp|a turn start's copies of large project files, in the data folder's proposals folder"
    "core/review/pending_review.cpp|removes the acceptance intent in the data folder"
    "core/review/history_acceptance.cpp|writes and removes the acceptance intent in the data folder"
    "core/review/keep_by_blobs.cpp|writes the acceptance intent of a keep in the data folder"
    "core/review/keep_replay.cpp|removes the acceptance intent in the data folder"
    "core/review/undo_intent.cpp|writes and removes the record of an undo in the data folder"
    "core/proposals/proposal_store.cpp|a proposal's record and folder in the data folder"
    "core/proposals/proposal_repair.cpp|a proposal's folder in the data folder"
    "core/proposals/applied_closing.cpp|removes an applied proposal's workspaces and its journal in the data folder"
    "core/proposals/journal.cpp|writes the application journal in the data folder"
    "core/proposals/kept_contents.cpp|the journal's copies of large contents in the data folder"
    "core/proposals/application_recovery.cpp|the application journal and a proposal's folder (data folder)"
    "core/proposals/application_rollback.cpp|the application journal and a proposal's folder (data folder)"
    "core/proposals/proposal_operations.cpp|the application journal and a proposal's folder (data folder)"
    "core/proposals/proposal_workspace.cpp|a proposal's workspace and its blobs in the data folder"
    "core/proposals/snapshot_blobs.cpp|a proposal's snapshot blobs in the data folder"
    "core/proposals/scratch_repository.cpp|a proposal's scratch merge repository and its aside folder in the data folder"
    "core/visual/visual_state.cpp|visual review state in the data folder"
    "core/visual/artifact_store.cpp|visual artifacts in the data folder"
    "core/visual/artifact_build.cpp|visual artifacts and their work folder in the data folder"
    "core/visual/visual_report.cpp|visual artifacts in the data folder"
    "core/templates/template_preview.cpp|the preview cache (data folder) and its work folder (temporary folder)"
    # The temporary folder and downloads: work folders and files no project holds.
    "core/latex/pdf_export.cpp|its work folder and input in the temporary folder"
    "core/environment/uv_installer.cpp|the installer's folder in the temporary folder"
    "core/environment/uv_installer_fetch.cpp|the installer's folder and script in the temporary folder"
    "core/environment/installer_download.cpp|a download's part file and folder, not a project"
    "core/sync/temp_zip.cpp|a downloaded zip in the backend's temporary folder, and the start-up sweep of those a killed command left"
    "core/sync/sync_intents.cpp|the sync commands' intents in the data folder"
    "core/sync/sent_uploads.cpp|the record of uploads sent, in the data folder"
    "core/sync/packed_upload.cpp|removes a packed zip (temporary folder)"
    "core/sync/project_upload.cpp|removes a packed zip (temporary folder)"
    "core/sync/project_create.cpp|removes a packed zip (temporary folder)"
    "core/sync/project_redownload.cpp|removes a downloaded zip (temporary folder)"
    "core/sync/project_download.cpp|removes a downloaded zip (temporary folder), and makes the chosen folder a new project goes into, before it is a project"
    # The project's ".venv": uv makes it and writes it by path, started in the project folder held
    # open. The pip shims are written and a half-made .venv removed through the command's opening
    # (held_venv.cpp, venv_creation.cpp); only the set-up's record lives by path, in the data folder.
    "core/environment/venv_intent.cpp|the record of a .venv being made, in the data folder"
    # A project being made from a template: its folder is new, made by this call a moment before.
    "core/templates/template_project.cpp|the destination's missing parent folders, made before the parent is opened"
    "core/templates/template_record.cpp|the record of a template project being made, in the data folder"
    # Git's own files inside the repository (".git"), which libgit2 itself writes by path.
    "core/history/storage/index_lock.cpp|.git/index.lock and the new index over .git/index"
    "core/history/storage/step_marker.cpp|a step's marker in .git"
    "core/history/storage/step_sweep.cpp|a dead step's marker in .git rewritten to note its object temporaries only"
    # The skills folder in the home folder and its staging folders beside it: no project is there.
    "core/skills/skill_changes.cpp|a skill, and the whole skills folder, in the home folder (a project's skills go through its handle)"
    "core/skills/skill_staging.cpp|the staging folder beside the skills folder"
    "core/skills/skills_archive.cpp|its work folder in the temporary folder"
    "core/skills/skills_installer.cpp|its work folder in the temporary folder"
    # The shell's own folders.
    "shell/desktop/tray_facility.cpp|the tray's folder in the temporary folder"
    # The page's file facility writes, removes and renames by path inside the application's file
    # scope (the folders allowed through allow_project_directory, project folders among them),
    # after resolving each path with its links and checking it against the scope: a folder swapped
    # for a link between that check and the write takes the write where the link leads. Moving it
    # onto a project handle needs the scope to name the project each path lies in.
    "shell/facilities/fs_facility.cpp|the page's file facility, by path inside the file scope after one check, as said above"
)

# "<file>|<reason>": the files whose objects may refer to the library's path-based writers.
set(may_call_library
    "core/backend/backend.cpp|a data sub-folder at start-up"
    "core/templates/template_preview.cpp|the preview cache (data folder) and its work folder (temporary folder)"
    "core/visual/artifact_build.cpp|visual artifacts and their work folder in the data folder"
    "core/latex/preview_build.cpp|a preview's work folder in the temporary folder"
    "core/latex/compile_pipeline.cpp|the last PDF in the build folder .orvel/build"
    "core/latex/latex_passes.cpp|Biber's stale control file in the build folder .orvel/build"
    "core/environment/uv_installer_fetch.cpp|the installer's folder in the temporary folder"
    "core/environment/installer_download.cpp|a finished download, not a project"
    "core/history/storage/index_lock.cpp|.git/index.lock, its temporary and the new index"
    "core/history/recording.cpp|the index's temporary in .git"
    "core/proposals/snapshot_blobs.cpp|the links of a proposal's snapshot blobs in the data folder"
    "core/skills/skill_changes.cpp|the skills folder in the home folder"
    "core/skills/skill_folders.cpp|a copy in the staging folder beside the skills folder"
    "core/skills/skill_staging.cpp|the staging folder beside the skills folder"
    "core/skills/skills_archive.cpp|the temporary folder"
    "core/skills/skills_installer.cpp|the temporary folder"
    # fopen's symbol does not say how the file is opened: these open for reading only ("rb").
    "core/sync/zip_extract.cpp|fopen of a downloaded zip for reading (\"rbe\"), in the temporary folder"
    "shell/desktop/tray_facility.cpp|the tray's folder in the temporary folder"
    "shell/facilities/fs_facility.cpp|the page's file facility (see may_include): removes and renames by path inside the file scope"
)

# "<file>|<reason>": the files whose objects may open a project folder from its path.
set(may_open_project
    # The entries: the one place an id becomes an opening, and the commands that take a path.
    "core/projects/registry.cpp|open_project: the one place that turns a project id into an opening"
    "core/projects/file_operations.cpp|entry of project_mutate: opens the project it found under the projects lock"
    "core/projects/file_listing.cpp|entry of project_list and the preview listing"
    "core/skills/installed_skills.cpp|entry of the skills reads: the projectPath folder they are given"
    "core/skills/skill_changes.cpp|entry of uninstall_scientific_skills: the projectPath folder it is given"
    "core/history/repository_place.cpp|the history step's one opening of its project, noted when the step begins"
    "core/review/pending_review.cpp|entry of review_refresh and of the review's batches"
    "core/review/review_undo.cpp|the undo of a batch, run from pending_review.cpp's entry under the projects lock: its one opening, made once the review is read"
    "core/review/undo_intent.cpp|entry of the settle of a review's undo a kill cut, at start-up"
)

# "<file>|<reason>": the files whose objects may open any folder from its path (Folder::open,
# TreeWriter::open, FolderReader::open). The symbols cannot tell a project root from any other
# folder, so every file that opens a folder by path is named here with what it opens: the data,
# temporary and home folders' own trees; the entries that take a folder by path (the registry's
# opening itself, the sync commands' projectRoot, the start-up settles of records that name a
# folder); and the openings of a project root below a command's entry, marked "below the entry"
# as in may_open_project, each a place where a swap of the project's path would be followed. A
# new file that opens a folder by path fails here until its reason is given.
set(may_open_folder
    # The data, temporary and home folders: no project is opened there.
    "core/backend/data_records.cpp|lists the data folder's records"
    "core/backend/leftover_sweep.cpp|the start-up sweep: data sub-folders, and each registered project's root for the aside folders a killed repository creation left (a start-up settle, no command runs)"
    "core/proposals/application_recovery.cpp|lists the proposals folder in the data folder"
    "core/proposals/proposal_store.cpp|the proposals folder in the data folder"
    "core/proposals/scratch_repository.cpp|the proposals folder in the data folder"
    "core/proposals/proposal_workspace.cpp|a proposal's workspace and its repair intent folders in the data folder, never a project"
    "core/review/review_store.cpp|a review's blob folder in the data folder"
    "core/review/unread_copies.cpp|lists the data folder's proposals folder for copies a stopped turn start left"
    "core/review/review_workflow.cpp|the data folder's review files and blob folders"
    "core/review/undo_intent.cpp|the data folder's undo records"
    "core/skills/skill_staging.cpp|the home skills folder and its staging folders beside it"
    "core/sync/sync_intents.cpp|the sync commands' intents in the data folder"
    "core/sync/temp_zip.cpp|the backend's temporary folder"
    "core/templates/template_library.cpp|a template's folder in the template library"
    "core/templates/template_listing.cpp|the template library's root"
    "core/templates/template_record.cpp|the parent of a template project's staging folder made by the creation a kill cut"
    "core/templates/template_project.cpp|the destination's parent, opened once: the staging folder is made, filled (checked by identity), moved and removed through it"
    "core/visual/artifact_leftovers.cpp|visual artifacts in the data folder"
    "core/visual/visual_report.cpp|visual artifacts in the data folder"
    "shell/facilities/fs_facility.cpp|the page's file facility, inside the file scope (see may_include)"
    # The entries and start-up settles that take a folder by path.
    "core/projects/project_handle.cpp|ProjectHandle::open itself, the one opening of a project (see may_open_project)"
    "core/projects/project_leftovers.cpp|the start-up sweep of a registered project's leftovers (a start-up settle, no command runs)"
    "core/backend/backend.cpp|waits on a project folder about to be removed, reading one entry, writing nothing"
    "core/sync/sync_root.cpp|open_sync_root: the entry of the sync commands that take projectRoot"
    "core/sync/local_copies.cpp|entry of quillora_find_local_copies: the download destination and search folders it is given (folders holding projects, not a project), each listed through its opening, a sub-folder and its link file reached through the folder that listed it, never through a link"
    "core/sync/project_download.cpp|the destination folder chosen for a download, before it holds a project, and its start-up settle"
    "core/sync/redownload_settle.cpp|the start-up settle of a re-download a kill cut: the folder its record names"
    "core/sync/link_leftovers.cpp|the start-up settle of a link file's write a kill cut: the folder its record names, acted on only when it is still the folder the record identifies"
    "core/sync/zip_extract.cpp|the folder it unpacks into: a download's new folder, or the re-download's staging folder reached through the held project's handle path (/proc/self/fd/N) and checked by identity"
    # The compile's rules follow a folder link met in a project (shared figure and bibliography
    # folders): the one road the project's opening cannot take for it.
    "core/latex/build_mirror.cpp|a folder link the mirror's walk meets, opened through the open folder that lists it (its handle path), and inside the project walked only into a folder the walk enters itself, never into the build folder"
    # A git folder outside the project that the user's own git layout names, found by git.
    "core/history/history_repository.cpp|a linked worktree's shared git folder (another repository's, not the project's) for its info/exclude, opened by path only when the worktree's commondir names an absolute path (git's own relative one is followed from the worktree's git folder the step holds)"
    "core/history/repository_place.cpp|the git folder a project's .git file or link names elsewhere (a linked worktree's, a separate git folder, a repository above the project), opened by the path git resolved when the step begins (the project's own .git folder is entered from the step's opening of the project)"
    # A proposal's workspace, a copy the program made in the data folder.
    "core/projects/tree_scan.cpp|scan_folder opens the folder path it is given (a link there refused) for the scans of a folder no command holds as a project: a proposal's workspace in the data folder (scan_workspace_files), while the project scans go through the command's opening."
    # Below the entry: openings of a project root by path that still wait to take the handle.
    "core/history/storage/step_marker.cpp|below the entry: the git folder the step is given (the handle path of the git folder it holds, when it holds one), looked in for a lock file, never following a link"
    "core/history/storage/step_sweep.cpp|below the entry: the git folder a sweep is given (the handle path of the git folder the step holds, or the common git folder as git finds it at start-up), listed for a dead step's markers and each noted path walked from it part by part, never following a link"
    "core/history/storage/object_store.cpp|below the entry: the objects folder as the history's object database reaches it (the held git folder's handle path, or the store the repository names), to move a staged loose object to its fan-out folder, each folder inside it opened through it, never through a link"
    "core/history/storage/object_packs.cpp|below the entry: the pack folder of an objects folder the history's object database reads, listed without following a link to look at its entries before libgit2 opens them by name, writing nothing"
    "core/history/storage/object_staging.cpp|below the entry: the objects folder a step stages its loose objects in (as the history's object database reaches it), to make and remove that step's own staging folder through it"
    "core/history/storage/index_lock.cpp|below the entry: the folder of a linked worktree's index, for its index.lock, when the step holds no git folder it lies in"
    "core/history/storage/config_edit.cpp|below the entry: the git folder the step holds (its handle path), for config.lock and config"
)

# "<file>|<what it walks, and why no project is there>": the files of core/ that may walk a folder
# with std::filesystem::directory_iterator or recursive_directory_iterator. A project's folders
# (its root, its sub-folders, its .git) are walked through the command's opening of the project,
# never by these.
set(may_walk_by_path
    "core/skills/skill_folders.cpp|the home skills folder, a folder the user picks to import skills from, and the installer's extraction folder (temporary folder), no project: a project's skills are read through its opening (held_skills.cpp)"
    "core/skills/skills_installer.cpp|the installer's work folders in the temporary folder, at start-up"
    "core/skills/skills_archive.cpp|an archive extracted into the installer's work folder (temporary folder)"
    "core/skills/skill_staging.cpp|the folder holding the home skills folder, for the staging folders beside it"
    "core/projects/default_projects.cpp|the candidate folders under ~/Documents before any is registered: one level, names, types and last-write times only, nothing opened or written"
    "core/environment/tool_path.cpp|the home folder's node installations (~/.nvm/versions/node), for the search path"
    "core/proposals/scratch_repository.cpp|a proposal's folder in the data folder, for the aside folders a killed merge left"
)

# The library's folder walks by path, as `nm -C` names the symbols, and as sources spell them.
set(path_walkers
    "^std::filesystem::(__cxx11::)?(recursive_)?directory_iterator::"
)
set(walk_pattern "(^|[^A-Za-z0-9_])(recursive_)?directory_iterator([^A-Za-z0-9_]|$)")

# The openings of any folder from its path, as `nm -C` names the symbols.
set(folder_openers
    "^quillora::(Folder|TreeWriter|FolderReader)::open\\("
)

# The openings of a project folder from its path, as `nm -C` names the symbols.
set(project_openers
    "^quillora::(ProjectHandle::open|open_project_handle|write_project_text)\\("
)

# The library's path-based writers, as `nm -C` names the symbols an object refers to.
set(library_writers
    "^std::filesystem::(remove|remove_all|rename|create_directory|create_directories|copy|copy_file|copy_symlink|permissions|resize_file|create_symlink|create_directory_symlink|create_hard_link)\\("
    "^std::filesystem::last_write_time\\([^,]*, std::chrono"
    "^std::(__cxx11::)?basic_(o|io)?fstream<"
    "^std::(__cxx11::)?basic_filebuf<[^>]*>::open\\("
    "^(fopen|fopen64|freopen|freopen64|remove|rename|renameat|renameat2|unlink|unlinkat|rmdir|mkdir|mkdirat|creat|creat64|open|open64|openat|openat64|truncate|truncate64|symlink|symlinkat|link|linkat|chmod|fchmodat|mkfifo|mknod)$"
)

set(problems "")

function(check_list list_name found)
    set(names "")
    foreach(entry IN LISTS ${list_name})
        string(REGEX REPLACE "\\|.*$" "" name "${entry}")
        list(APPEND names "${name}")
        string(FIND "${entry}" "|" bar)
        set(reason "")
        if(bar GREATER -1)
            math(EXPR start "${bar} + 1")
            string(SUBSTRING "${entry}" ${start} -1 reason)
        endif()
        if(reason STREQUAL "")
            list(APPEND problems "${list_name} lists ${name} without a reason")
        endif()
        if(NOT name IN_LIST found)
            list(APPEND problems "${list_name} lists ${name}, which no longer needs it: remove it")
        endif()
    endforeach()
    set(listed_names "${names}" PARENT_SCOPE)
    set(problems "${problems}" PARENT_SCOPE)
endfunction()

# Checks the list `list_name` against the files `found` (as check_list does), and that the file
# of each entry of `entries` ("<file>: <symbol>") is listed: `problem` is said of one that is not.
function(check_found list_name found entries problem)
    list(REMOVE_DUPLICATES found)
    check_list(${list_name} "${found}")
    foreach(entry IN LISTS entries)
        string(REGEX REPLACE ":.*$" "" file_name "${entry}")
        if(NOT file_name IN_LIST listed_names)
            list(APPEND problems "${entry}: ${problem}")
        endif()
    endforeach()
    set(problems "${problems}" PARENT_SCOPE)
endfunction()

# 1. The header: which files include it. Each file is read whole, so no line joining or comment
# can hide a directive; a directive is found however it is spaced or whatever folder prefix it
# takes.
set(include_pattern "#[ \t]*include[ \t]*[\"<]([^\">]*/)?path_writes\\.hpp[\">]")
set(includers "")
file(GLOB_RECURSE sources "${SOURCE_DIR}/core/*" "${SOURCE_DIR}/shell/*")
foreach(source IN LISTS sources)
    file(READ "${source}" text)
    if(NOT text MATCHES "${include_pattern}")
        continue()
    endif()
    file(RELATIVE_PATH relative "${SOURCE_DIR}" "${source}")
    list(APPEND includers "${relative}")
endforeach()
check_list(may_include "${includers}")
foreach(includer IN LISTS includers)
    if(NOT includer MATCHES "\\.(cpp|cc)$")
        list(APPEND problems "${includer}: a header of core/ or shell/ includes platform/fs/path_writes.hpp, so every file that includes it could write by path")
    elseif(NOT includer IN_LIST listed_names)
        list(APPEND problems "${includer}: includes platform/fs/path_writes.hpp without a reason in may_include (reach a project through its handle, core/projects/project_handle.hpp)")
    endif()
endforeach()
file(GLOB_RECURSE platform_headers "${SOURCE_DIR}/platform/*.hpp" "${SOURCE_DIR}/platform/*.h")
foreach(header IN LISTS platform_headers)
    file(READ "${header}" text)
    file(RELATIVE_PATH relative "${SOURCE_DIR}" "${header}")
    if(NOT relative STREQUAL "platform/fs/path_writes.hpp" AND text MATCHES "${include_pattern}")
        list(APPEND problems "${relative}: a platform header includes platform/fs/path_writes.hpp, which hands its writers to every file that includes it")
    endif()
endforeach()

# The folder walks by path spelled in the sources of core/.
set(walkers "")
set(walks "")
file(GLOB_RECURSE core_sources "${SOURCE_DIR}/core/*.cpp" "${SOURCE_DIR}/core/*.cc"
     "${SOURCE_DIR}/core/*.hpp" "${SOURCE_DIR}/core/*.h")
foreach(source IN LISTS core_sources)
    file(READ "${source}" text)
    if(NOT text MATCHES "${walk_pattern}")
        continue()
    endif()
    file(RELATIVE_PATH relative "${SOURCE_DIR}" "${source}")
    list(APPEND walkers "${relative}")
    list(APPEND walks "${relative}: ${CMAKE_MATCH_2}directory_iterator")
endforeach()

# 2. The symbols: which objects refer to the library's writers.
if(DEFINED OBJECTS AND NOT OBJECTS STREQUAL "")
    find_program(NM nm REQUIRED)
    find_program(GREP grep REQUIRED)
    string(REPLACE "|" ";" objects "${OBJECTS}")
    set(callers "")
    set(calls "")
    set(openers "")
    set(openings "")
    set(folder_callers "")
    set(folder_openings "")
    # One nm over every object, its lines ("<object>: <value> U <symbol>") narrowed by grep to
    # those that name a symbol of the lists: a process per object and a CMake regex per symbol
    # took minutes on a busy machine. The lines kept are matched exactly below.
    set(named "")
    foreach(pattern IN LISTS library_writers project_openers folder_openers path_walkers)
        string(REGEX REPLACE "^\\^" "" pattern "${pattern}")
        list(APPEND named "(${pattern})")
    endforeach()
    list(JOIN named "|" named)
    execute_process(COMMAND "${NM}" -A -C --undefined-only ${objects}
                    COMMAND "${GREP}" -E " U (${named})"
                    OUTPUT_VARIABLE listing ERROR_VARIABLE nm_errors RESULTS_VARIABLE results)
    list(GET results 0 nm_result)
    list(GET results 1 grep_result)
    if(NOT nm_result EQUAL 0 OR grep_result GREATER 1)
        list(APPEND problems "nm failed (${results}): ${nm_errors}")
    endif()
    string(REPLACE ";" "," listing "${listing}")
    string(REPLACE "\n" ";" listing "${listing}")
    foreach(line IN LISTS listing)
        if(NOT line MATCHES "^(.*\\.o): *[0-9a-fA-F]* U (.*)$")
            continue()
        endif()
        set(object "${CMAKE_MATCH_1}")
        set(symbol "${CMAKE_MATCH_2}")
        # .../quillora_core.dir/history/restore.cpp.o -> core/history/restore.cpp
        if(NOT object MATCHES "/quillora_(core|shell|desktop)\\.dir/(.*)\\.o$")
            continue()
        endif()
        set(folder "${CMAKE_MATCH_1}")
        string(REGEX REPLACE "^(\\./)+" "" source "${CMAKE_MATCH_2}")
        if(folder STREQUAL "desktop")
            set(folder "shell")
        endif()
        set(relative "${folder}/${source}")
        if(NOT EXISTS "${SOURCE_DIR}/${relative}")
            set(relative "shell/desktop/${source}")
        endif()
        string(REGEX REPLACE "@.*$" "" symbol "${symbol}")
        foreach(writer IN LISTS library_writers)
            if(symbol MATCHES "${writer}")
                list(APPEND callers "${relative}")
                list(APPEND calls "${relative}: ${symbol}")
            endif()
        endforeach()
        foreach(opener IN LISTS project_openers)
            if(symbol MATCHES "${opener}")
                list(APPEND openers "${relative}")
                list(APPEND openings "${relative}: ${symbol}")
            endif()
        endforeach()
        foreach(opener IN LISTS folder_openers)
            if(symbol MATCHES "${opener}")
                list(APPEND folder_callers "${relative}")
                list(APPEND folder_openings "${relative}: ${symbol}")
            endif()
        endforeach()
        foreach(walker IN LISTS path_walkers)
            if(folder STREQUAL "core" AND symbol MATCHES "${walker}")
                list(APPEND walkers "${relative}")
                list(APPEND walks "${relative}: ${symbol}")
            endif()
        endforeach()
    endforeach()
    check_found(may_call_library "${callers}" "${calls}"
        "a path-based write of the library without a reason in may_call_library")
    check_found(may_open_project "${openers}" "${openings}"
        "opens a project folder from its path below the command's entry (take the command's handle instead, or, at a command's entry, say why in may_open_project)")
    check_found(may_open_folder "${folder_callers}" "${folder_openings}"
        "opens a folder from its path without a reason in may_open_folder (inside a project, take the command's handle and open folders through it)")
else()
    message(STATUS "no objects given: the library's path-based writers are not looked for")
endif()
check_found(may_walk_by_path "${walkers}" "${walks}"
    "walks a folder by its path without a reason in may_walk_by_path (inside a project, list each folder through the command's opening: Folder::next and Folder::open_folder, never through a link)")

if(problems)
    list(JOIN problems "\n  " listed)
    message(FATAL_ERROR "core/ and shell/ write by path only where no project is "
                        "(cmake/check_path_writes.cmake):\n  ${listed}")
endif()
message(STATUS "core/ and shell/ write by path only where no project is")
