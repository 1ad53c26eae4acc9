import { useI18n } from '../app/i18n/I18nProvider';
import { Button, TextInput } from '../app/kit';
import { Search, Shield, SquarePen } from '../app/kit/Icons';
import { ConversationList, SearchResults, sections } from './ConversationList';
import { OwnMenu } from './OwnMenu';
import type { ConversationSummary, SearchHit } from './records';
import { searchActive } from './useMessageSearch';

export function SideBar(props: {
  serverName: string;
  online: boolean;
  menu: React.ComponentProps<typeof OwnMenu>;
  searchText: string;
  setSearchText: (text: string) => void;
  conversations: readonly ConversationSummary[];
  hits: readonly SearchHit[];
  selectedId: string | null;
  me: string | null;
  onPick: (id: string) => void;
  onHit: (hit: SearchHit) => void;
  onNew: () => void;
}) {
  const { serverName, online, menu, searchText, setSearchText, conversations, hits, selectedId, me, onPick, onHit, onNew } = props;
  const { t } = useI18n();
  const { channels, directs } = sections(conversations, searchText);
  return (
    <aside className="cl-side">
      <div className="cl-side-head">
        <div className="cl-side-org">
          <b>
            <bdi>{serverName}</bdi>
          </b>
          <span className={'cl-presence' + (online ? ' on' : '')}>{t(online ? 'chat.online' : 'chat.reconnecting')}</span>
        </div>
        <OwnMenu {...menu} />
      </div>
      <div className="cl-side-tools">
        <div className="cl-search">
          <Search size={15} aria-hidden="true" />
          <TextInput type="search" placeholder={t('chat.search')} aria-label={t('chat.search')} value={searchText} onChange={(e) => setSearchText(e.target.value)} />
        </div>
        <Button variant="primary" icon={<SquarePen size={16} />} aria-label={t('chat.new')} title={t('chat.new')} onClick={onNew} />
      </div>
      <nav className="cl-convs">
        <ConversationList title={t('chat.channels')} items={channels} current={selectedId} onPick={onPick} me={me} />
        <ConversationList title={t('chat.directs')} items={directs} current={selectedId} onPick={onPick} me={me} />
        {conversations.length === 0 && <div className="cl-convs-none vr-hint">{t('chat.noConversations')}</div>}
        {searchActive(searchText) && <SearchResults hits={hits} query={searchText} onPick={onHit} />}
      </nav>
      <div className="cl-side-foot">
        <Shield size={13} aria-hidden="true" /> {t('chat.e2e')}
      </div>
    </aside>
  );
}
